#!/usr/bin/perl
# Logs in with Debian's Authen::TacacsPlus, the independent client the test
# TACACS+ server is checked against.
#
#   perl authen.pl HOST PORT < cases
#
# Each line of standard input is one login: the type (ASCII, PAP or CHAP),
# the shared secret, the user and the password, separated by tabs; "\xNN" in
# a field stands for that byte. Each login prints one line: "1" when it was
# accepted, "0" then a tab and the client's error message when not.
use strict;
use warnings;
use Authen::TacacsPlus;

my ($host, $port) = @ARGV;
die "usage: authen.pl HOST PORT < cases\n" unless defined $port;
$| = 1;

sub unescape { my $s = shift; $s =~ s/\\x([0-9A-Fa-f]{2})/chr(hex($1))/ge; return $s; }

while (my $line = <STDIN>) {
    chomp $line;
    my ($type, $key, $user, $password) = map { unescape($_) } split /\t/, $line, -1;
    my $code = { ASCII => Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_ASCII(),
                 PAP   => Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_PAP(),
                 CHAP  => Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_CHAP() }->{$type};
    die "unknown type $type\n" unless defined $code;
    # One connection a login: the client keeps a single session open.
    my $tac = Authen::TacacsPlus->new(Host => $host, Port => $port, Key => $key, Timeout => 5);
    unless ($tac) {
        print "0\tno session: ", Authen::TacacsPlus::errmsg(), "\n";
        next;
    }
    if ($tac->authen($user, $password, $code)) {
        print "1\n";
    } else {
        print "0\t", Authen::TacacsPlus::errmsg(), "\n";
    }
    $tac->close();
}
