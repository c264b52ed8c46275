/*
 * Writes a complete configuration for a radiusd child into the peer's own directory and builds the
 * command line that runs it from there. PeerServer::Start picks a port, then calls Prepare, then
 * Arguments, and repeats this when an attempt ends early, so the files are rewritten with the new
 * port each time. The secret and the users text given to the constructor go into the files
 * unchanged.
 */
#include "testing/freeradius.h"

#include <fstream>

namespace tavrin::testing {

FreeRadiusPeer::FreeRadiusPeer(std::string secret, std::string users)
    : PeerServer({"freeradius", "radiusd"}), secret_(std::move(secret)), users_(std::move(users)) {}

util::Status FreeRadiusPeer::Prepare() {
  const std::string d = dir().string();
  std::ofstream conf(dir() / "radiusd.conf");
  // The files module runs before the test on User-Name, so reply items from the users file are
  // already in place when the packet type becomes Access-Challenge. The handled return then ends
  // authorize before pap.
  conf << "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = " << d << "\nsbindir = /usr/sbin\n"
       << "logdir = " << d << "\nraddbdir = " << d << "\nradacctdir = " << d << "\nconfdir = " << d
       << "\nrun_dir = " << d << "\nlibdir = /usr/lib/freeradius\npidfile = " << d << "/radiusd.pid\n"
       << "name = freeradius\nmax_request_time = 30\ncleanup_delay = 0\nmax_requests = 1024\n"
       << "hostname_lookups = no\n"
       << "log {\n destination = stdout\n}\n"
       << "security {\n allow_core_dumps = no\n}\n"
       << "thread pool {\n start_servers = 2\n max_servers = 8\n min_spare_servers = 1\n max_spare_servers = 4\n}\n"
       << "client local {\n ipaddr = 127.0.0.1\n secret = \"" << secret_ << "\"\n"
       << " require_message_authenticator = yes\n}\n"
       << "modules {\n pap {\n }\n files {\n  filename = " << d
       << "/users\n }\n always handled {\n  rcode = handled\n }\n}\n"
       << "server default {\n"
       << " listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " << port() << "\n }\n"
       << " authorize {\n  files\n"
       << "  if (&User-Name == \"challenge\") {\n"
       << "   update control {\n    &Response-Packet-Type := Access-Challenge\n   }\n"
       << "   handled\n  }\n"
       << "  pap\n }\n"
       << " authenticate {\n  Auth-Type PAP {\n   pap\n  }\n }\n"
       << " post-auth {\n }\n"
       << "}\n";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // child starts.
  std::ofstream(dir() / "users") << users_;
  std::ofstream(dir() / "dictionary") << "\n";
  if (!conf) return util::Fail("writing radiusd.conf");
  return util::Ok();
}

// -f keeps radiusd in the foreground, as the child that is being watched, and -X prints the debug
// output in which ReadyText is looked for.
std::vector<std::string> FreeRadiusPeer::Arguments() { return {"-X", "-f", "-d", dir().string()}; }

}  // namespace tavrin::testing
