/*
 * Checks Crypt, BcryptHash, MatchesHash and EqualHashes against fixed vectors, against other
 * implementations and against each other. RunProgram starts the openssl program or Python's bcrypt
 * module and reads the answer through a pipe, so hashes made on one side can be verified on the
 * other. The bcrypt comparison with Python is skipped when the module cannot be imported, or fails
 * where such peers are required. The tests share no state and can run in any order; several pass
 * cost 4, because each step of the bcrypt cost doubles the work.
 */
#include "lib/libc/crypt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::libc {
namespace {

// Runs a program without a shell and answers its standard output with the
// final line feed removed; fails the test on a non-zero exit.
std::string RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 1 becomes the pipe's write end. Both original descriptors are closed afterwards,
    // so the program started below holds no spare ends of the pipe.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    // The pointers refer to the strings of argv, which stay alive in the child's copy of the
    // memory until execv replaces it. execv needs the null pointer added below to find the end of
    // the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output copied
    // from the test process, and the status 127 makes the parent's check report the failure.
    _exit(127);
  }
  // The parent must drop its own write end before reading: read reports the end of the data only
  // once no write end is open, so the loop below would otherwise wait forever.
  close(fds[1]);
  std::string out;
  std::array<char, 512> buf;
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is waited for only after its output has been read to the end. In the other order, a
  // child that fills the pipe would block in its write while the parent waits for it to exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

constexpr const char* kPython = "/usr/bin/python3";

// Tries the import in a child process and goes by its exit status, since Python exits with a
// non-zero status when an import fails.
bool PythonHasBcrypt() {
  if (access(kPython, X_OK) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    execl(kPython, kPython, "-c", "import bcrypt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A macro rather than a function, because FAIL and GTEST_SKIP return from the function they stand
// in, which has to be the test itself. The do/while makes it a single statement.
#define REQUIRE_PYTHON_BCRYPT()                                                            \
  do {                                                                                     \
    if (!PythonHasBcrypt()) {                                                              \
      if (::tavrin::testing::PeersRequired()) FAIL() << "python3-bcrypt is not installed"; \
      GTEST_SKIP() << "python3-bcrypt is not installed";                                   \
    }                                                                                      \
  } while (0)

// Published reference vectors of the SHA-512 crypt scheme.
TEST(CryptSha512, ReferenceVectors) {
  // The second and third cases have salts of 20 and 17 characters, and the expected hashes keep
  // the first 16: "toolongsaltstring" becomes "toolongsaltstrin". An explicit "rounds=5000" stays
  // in the result although it equals the default.
  struct Case {
    const char* setting;
    const char* password;
    const char* want;
  } cases[] = {
      {"$6$saltstring", "Hello world!",
       "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
      {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
       "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/"
       "YTBmSK6H9qs/y3RnOaw5v."},
      {"$6$rounds=5000$toolongsaltstring", "This is just a test",
       "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/"
       "e1JSbq3y6JMxxl8audkUEm0"},
  };
  for (const auto& c : cases) {
    auto got = Crypt(c.password, c.setting);
    ASSERT_TRUE(got) << c.setting << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.setting;
    // The stored hash is its own salt: the right password gives it back.
    auto again = Crypt(c.password, c.want);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.want);
    // For the first two cases this differs from the right password only in the case of one letter.
    auto wrong = Crypt("hello world!", c.want);
    ASSERT_TRUE(wrong);
    EXPECT_NE(*wrong, c.want);
  }
}

TEST(CryptSha512, AgreesWithOpenSSL) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  const std::string openssl = ::tavrin::testing::FindProgram("openssl");
  // The salts run from one character to the full 16. The last password has 77 bytes, more than one
  // 64-byte SHA-512 digest, so the scheme has to repeat digest bytes to cover its length.
  struct Case {
    const char* salt;
    const char* password;
  } cases[] = {{"abcdefgh", "secret"},
               {"Zz09./xy", "x"},
               {"s", "p\xc3\xa4sswort with spaces"},
               {"0123456789abcdef", "a-much-longer-password-than-usual-0123456789-0123456789-0123456789-0123456789"}};
  for (const auto& c : cases) {
    const std::string theirs = RunProgram({openssl, "passwd", "-6", "-salt", c.salt, c.password});
    ASSERT_TRUE(theirs.starts_with("$6$")) << theirs;
    // The setting ends after the salt and holds no hash, so this result owes nothing to the one
    // openssl computed.
    auto ours = Crypt(c.password, std::string("$6$") + c.salt + "$");
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, theirs) << c.salt;
    auto verify = Crypt(c.password, theirs);
    ASSERT_TRUE(verify);
    EXPECT_TRUE(EqualHashes(*verify, theirs));
    auto wrong = Crypt(std::string(c.password) + "x", theirs);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(EqualHashes(*wrong, theirs));
  }
}

TEST(CryptBcrypt, NewHashForm) {
  auto a = BcryptHash("secret");
  auto b = BcryptHash("secret");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$2b$10$")) << *a;
  // 60 characters are 7 for "$2b$10$", 22 for the salt and 31 for the hash.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b) << "salts must be fresh";
  // Right password: the stored hash itself; wrong one: a fresh hash.
  auto same = Crypt("secret", *a);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *a);
  auto other = Crypt("Secret", *a);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *a);
  EXPECT_TRUE(other->starts_with("$2b$10$"));
  auto other_again = Crypt("Secret", *other);
  ASSERT_TRUE(other_again);
  EXPECT_EQ(*other_again, *other) << "the fresh hash is a hash of the wrong password";
}

TEST(CryptBcrypt, AgreesWithPythonBcrypt) {
  REQUIRE_PYTHON_BCRYPT();
  const char* passwords[] = {"secret", "", "p\xc3\xa4sswort with spaces"};
  for (const char* pw : passwords) {
    // Theirs verifies here (the cost is theirs; 4 keeps the test quick).
    const std::string theirs =
        RunProgram({kPython, "-c",
                    "import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode('utf-8','surrogateescape'), "
                    "bcrypt.gensalt(4)).decode())",
                    pw});
    // The cost is written with two digits, so 4 appears as "04". An empty text from a failed run
    // also stops here, before it reaches Crypt.
    ASSERT_TRUE(theirs.starts_with("$2b$04$")) << theirs;
    auto verify = Crypt(pw, theirs);
    ASSERT_TRUE(verify);
    EXPECT_EQ(*verify, theirs) << pw;
    auto wrong = Crypt(std::string(pw) + "x", theirs);
    ASSERT_TRUE(wrong);
    EXPECT_NE(*wrong, theirs);

    // Ours verifies there, and only for the right password.
    auto ours = BcryptHash(pw);
    ASSERT_TRUE(ours);
    // Prints two answers, for the right password and for the one with "x" added. The
    // surrogateescape handler turns argument bytes that Python could not decode back into the same
    // bytes.
    const std::string check =
        "import bcrypt,sys; h=sys.argv[1].encode(); "
        "print(bcrypt.checkpw(sys.argv[2].encode('utf-8','surrogateescape'), h), "
        "bcrypt.checkpw(sys.argv[3].encode('utf-8','surrogateescape'), h))";
    // No shell stands between the test and Python, so the "$" signs of the hash and the spaces in
    // a password arrive unchanged.
    EXPECT_EQ(RunProgram({kPython, "-c", check, *ours, pw, std::string(pw) + "x"}), "True False") << pw;
  }
}

TEST(CryptBcrypt, AcceptsOlderPrefixes) {
  // The same hash under the "$2a$" and "$2y$" prefixes still verifies.
  auto b = BcryptHash("secret", 4);
  ASSERT_TRUE(b);
  // substr(4) drops "$2b$" and keeps the cost, salt and hash. Crypt has to answer with the prefix
  // it was given; a result under "$2b$" would not equal the stored text.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string stored = prefix + b->substr(4);
    auto got = Crypt("secret", stored);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, stored) << prefix;
  }
}

TEST(Crypt, Refusals) {
  // The passwords are std::string so that the last case can carry its three bytes; built from a
  // plain literal, it would end at the NUL. "$6" without the second "$" does not count as the
  // SHA-512 scheme.
  struct Case {
    std::string password;
    std::string stored;
    std::string error;
  } cases[] = {
      {"x", "", "Crypt called with unsupported salt"},
      {"x", "$", "Crypt called with unsupported salt"},
      {"x", "$6", "Crypt called with unsupported salt"},
      {"x", "$1$abc$def", "Crypt called with unsupported salt"},
      {"x", "$5$saltsalt$", "Crypt called with unsupported salt"},
      {"x", "plain text", "Crypt called with unsupported salt"},
      {std::string("a\0b", 3), "$6$salt$", "password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = Crypt(c.password, c.stored);
    ASSERT_FALSE(got) << c.stored;
    EXPECT_EQ(got.error().Message(), c.error) << c.stored;
  }
}

TEST(CryptBcrypt, UnreadableStoredHashIsAMismatch) {
  // A "$2" text that is no bcrypt hash cannot match; a fresh hash comes back.
  auto got = Crypt("secret", "$2b$10$short");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("$2b$10$"));
}

TEST(CryptBcrypt, RefusesPasswordsBcryptWouldCut) {
  // 72 bytes is the last length accepted, and one byte more is refused.
  std::string longpw(kBcryptMaxPassword, 'a');
  ASSERT_TRUE(BcryptHash(longpw, 4));
  auto got = BcryptHash(longpw + "b", 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bcrypt: password length exceeds 72 bytes");
  // bcrypt costs run from 4 to 31, so 3 and 32 are the nearest values outside the range.
  EXPECT_FALSE(BcryptHash("x", 3));
  EXPECT_FALSE(BcryptHash("x", 32));
}

// MatchesHash makes the decision callers made with Crypt and EqualHashes.
TEST(MatchesHash, DecidesAsCryptAndEqualHashes) {
  auto b = BcryptHash("secret", 4);
  ASSERT_TRUE(b);
  const std::string sha =
      "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";
  // The password "secret", NUL, "x" is the telling case: a hash function that stopped at the NUL
  // would see "secret" and report a match.
  struct Case {
    std::string password, stored;
    bool want;
  } cases[] = {
      {"secret", *b, true},
      {"Secret", *b, false},
      {"", *b, false},
      {"secret", "$2a$" + b->substr(4), true},
      {"secret", "$2b$10$short", false},
      {"Hello world!", sha, true},
      {"Hello world?", sha, false},
      {std::string("secret\0x", 8), *b, false},
      {"x", "", false},
      {"x", "$1$abc$def", false},
      {"x", "plain text", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesHash(c.password, c.stored), c.want) << c.password << " / " << c.stored;
    // Crypt gives an error for several of these cases. The && keeps the empty result from being
    // read and makes a failure count as no match, as MatchesHash does.
    auto crypt = Crypt(c.password, c.stored);
    EXPECT_EQ(crypt && EqualHashes(*crypt, c.stored), c.want) << c.password << " / " << c.stored;
  }
}

TEST(EqualHashes, Table) {
  // "abc" against "ab" checks that a shared beginning is not enough when the lengths differ.
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false}};
  for (const auto& c : cases) EXPECT_EQ(EqualHashes(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tavrin::libc
