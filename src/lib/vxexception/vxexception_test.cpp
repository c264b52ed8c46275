/*
 * Checks the behaviour of the exception type tree, the exceptions created from it and the message
 * templates. Types are linked through their parents, and the supertype and instance checks follow
 * that chain upwards from an exception, a wrapped error or another type. The tests share
 * process-wide state. New types draw ids from a common sequence, so outside the fixed built-in ids
 * the tests compare ids only by order or uniqueness. The logging level, sink and debug switch are
 * reset by the one test that changes them.
 */
#include "lib/vxexception/vxexception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/logctl/logctl.h"

namespace tavrin::vxexception {
namespace {

using ::testing::HasSubstr;

// The literal ids are part of the check, so a change to the built-in types that moves an existing
// id fails here. All and Runtime are sealed and still have children in the table: the seal binds
// calls to Extend, not the built-in tree.
TEST(BaseTypes, TableInCreationOrder) {
  struct Row {
    ExceptionType t;
    int64_t id;
    ExceptionType parent;
    int status;
    const char* description;
    bool sealed;
  };
  const Row rows[] = {
      {All, 1, ExceptionType(), 500, "An exception", true},
      {Runtime, 2, All, 500, "A runtime exception", true},
      {GenericPanic, 3, Runtime, 500, "A runtime exception", true},
      {IO, 4, All, 500, "An IO exception", false},
      {Data, 5, IO, 500, "Invalid data", false},
      {BadRequest, 6, Data, 400, "Invalid data", false},
      {Conflict, 7, Data, 409, "Invalid data", false},
      {NetworkConnectivity, 8, IO, 502, "An IO exception", false},
      {Security, 9, All, 403, "A security exception", false},
      {AuthenticationFailed, 10, Security, 401, "A security exception", false},
      {ChallengeRequired, 11, Security, 401, "Challenge Required", false},
      {Unauthorized, 12, Security, 401, "A security exception", false},
      {MissingPermission, 13, Security, 403, "A security exception", false},
      {NotFound, 14, Data, 404, "Invalid data", false},
      {Concurrency, 15, Data, 409, "Invalid data", false},
  };
  for (const auto& r : rows) {
    // Adds the row's id to failure messages, since the expectations below read alike for every
    // row.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.t.Id(), r.id);
    EXPECT_EQ(r.t.Parent(), r.parent);
    EXPECT_EQ(r.t.HTTPStatusCode(), r.status);
    EXPECT_EQ(r.t.Description(), r.description);
    EXPECT_EQ(r.t.Sealed(), r.sealed);
    EXPECT_FALSE(r.t.Display());
  }
  EXPECT_TRUE(All.Parent().Absent());
  // The predefined template owns a type of its own with the last fixed id; types extended by the
  // tests must come after 16.
  EXPECT_EQ(ErrNotImplemented.ExceptionType().Id(), 16);
  EXPECT_EQ(ErrNotImplemented.ExceptionType().Parent(), Runtime);
  EXPECT_EQ(ErrNotImplemented.HTTPStatusCode(), 500);
  EXPECT_EQ(ErrNotImplemented.ArgCount(), 1);
  EXPECT_EQ(ErrNotImplemented.Format(), "Not Implemented (%v)");
}

TEST(ExceptionType, String) {
  // The text is the description, the id in parentheses and the standard phrase for the HTTP
  // status: 404 gives Not Found. NotFound has the same description as Data, so the id and phrase
  // tell them apart.
  EXPECT_EQ(NotFound.String(), "Invalid data (14) [Not Found]");
  EXPECT_EQ(util::Sprintf("%v", ChallengeRequired), "Challenge Required (11) [Unauthorized]");
}

TEST(ExceptionType, ExtendInheritsUnsetTraits) {
  ExceptionType plain = Data.Extend({});
  // The exact id depends on which tests ran before, so only its place after the fixed ids can be
  // checked.
  EXPECT_GT(plain.Id(), 16);
  EXPECT_EQ(plain.Parent(), Data);
  EXPECT_EQ(plain.HTTPStatusCode(), 500);
  EXPECT_EQ(plain.Description(), "Invalid data");
  EXPECT_FALSE(plain.Display());
  EXPECT_FALSE(plain.Sealed());

  ExceptionType nf = Data.Extend({.HTTPStatusCode = 404});
  EXPECT_EQ(nf.Description(), "Invalid data");
  EXPECT_EQ(nf.HTTPStatusCode(), 404);

  ExceptionType shown = Security.Extend({.Display = TriBool::True, .Description = "Locked out"});
  ExceptionType child = shown.Extend({.HTTPStatusCode = 423});
  EXPECT_TRUE(child.Display());
  EXPECT_EQ(child.Description(), "Locked out");
  // TriBool separates unset from False: child displays because it inherits True from shown, and
  // the explicit False here overrides that. A plain bool could not tell the two apart.
  EXPECT_FALSE(child.Extend({.Display = TriBool::False}).Display());
  EXPECT_GT(child.Id(), shown.Id());
}

TEST(ExceptionType, SealedTypesRefuseExtend) {
  struct Case {
    ExceptionType t;
    const char* text;
  };
  // IO is open, so creating a sealed child is allowed; the seal takes effect on the next Extend,
  // made on the child itself.
  ExceptionType sealed_child = IO.Extend({.Description = "Closed family", .Sealed = TriBool::True});
  for (const auto& c : {Case{All, "extending a sealed type (An exception)"},
                        Case{Runtime, "extending a sealed type (A runtime exception)"},
                        Case{GenericPanic, "extending a sealed type (A runtime exception)"},
                        Case{sealed_child, "extending a sealed type (Closed family)"}}) {
    try {
      // Empty traits are refused as well. A normal return reaches ADD_FAILURE, and an exception of
      // another type escapes the handler and fails the test.
      c.t.Extend({});
      ADD_FAILURE() << c.text;
    } catch (const SealedTypeError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  for (ExceptionType open : {IO, Security, Data}) EXPECT_NO_THROW(open.Extend({})) << open.String();
  // A child may be unsealed explicitly only where the parent is open.
  EXPECT_FALSE(IO.Extend({.Sealed = TriBool::False}).Sealed());
}

TEST(ExceptionType, SupertypeTests) {
  // The chain under test is All, IO, Data, NotFound, below_nf. An exception matches its own type
  // and the types above it, so data, created one level higher, is no NotFound.
  ExceptionType below_nf = NotFound.Extend({.Description = "No such sensor"});
  Exception nf = NotFound.New(std::nullopt, "no sensor %v", 3);
  Exception derived = below_nf.New(std::nullopt, "x");
  Exception data = Data.New(std::nullopt, "x");

  EXPECT_TRUE(NotFound.IsSupertypeOf(nf));
  EXPECT_TRUE(NotFound.IsSupertypeOf(derived));
  EXPECT_FALSE(NotFound.IsSupertypeOf(data));
  EXPECT_TRUE(Data.IsSupertypeOf(nf));
  EXPECT_TRUE(All.IsSupertypeOf(derived));
  EXPECT_FALSE(Security.IsSupertypeOf(nf));

  EXPECT_TRUE(Data.IsSupertypeOf(below_nf));
  EXPECT_FALSE(below_nf.IsSupertypeOf(Data));
  // The receiver is the ancestor: this reads "NotFound is a Data", and swapping the two sides
  // gives false unless both are the same type.
  EXPECT_TRUE(Data.Is(NotFound));
  EXPECT_FALSE(NotFound.Is(Data));
  EXPECT_TRUE(NotFound.Is(NotFound));

  // Plain errors, absent values and absent types.
  EXPECT_FALSE(NotFound.IsSupertypeOf(util::Error("plain")));
  // Input that carries no exception type, be it null, an int or an empty std::any, must give false
  // rather than throw, so callers can test whatever they hold.
  EXPECT_FALSE(NotFound.IsSupertypeOf(nullptr));
  EXPECT_FALSE(NotFound.IsSupertypeOfException(nullptr));
  EXPECT_FALSE(NotFound.IsSupertypeOf(std::any(42)));
  EXPECT_FALSE(NotFound.IsSupertypeOf(std::any()));
  EXPECT_FALSE(NotFound.IsSupertypeOf(ExceptionType()));
  EXPECT_FALSE(ExceptionType().IsSupertypeOf(nf));
  // An exception is still recognised when boxed in std::any or converted to a util::Error.
  EXPECT_TRUE(NotFound.IsSupertypeOf(std::any(nf)));
  EXPECT_TRUE(NotFound.IsSupertypeOf(nf.ToError()));
}

TEST(Exception, NewRaiseAndBuilder) {
  // The cause comes first, then the format and its arguments. The cause stays out of the message
  // and is reached through GetCause.
  Exception e = BadRequest.New(util::Error("json: bad token"), "Invalid field %q", "name");
  EXPECT_EQ(e.Error(), "Invalid field \"name\"");
  EXPECT_STREQ(e.what(), "Invalid field \"name\"");
  EXPECT_EQ(e.HTTPStatusCode(), 400);
  EXPECT_EQ(e.ExceptionType(), BadRequest);
  ASSERT_TRUE(e.GetCause().has_value());
  EXPECT_EQ(e.GetCause()->Message(), "json: bad token");

  try {
    Conflict.RaiseNew(std::nullopt, "sensor %d busy", 4);
    ADD_FAILURE();
  } catch (const std::exception& ex) {  // catchable as any standard exception
    EXPECT_STREQ(ex.what(), "sensor 4 busy");
    // Catching by reference keeps the dynamic type, so the cast recovers the full exception with
    // its status.
    const auto* got = dynamic_cast<const Exception*>(&ex);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->HTTPStatusCode(), 409);
  }

  // A builder fixes type and format, so New takes just the cause and arguments, while RaiseNew
  // below brings its own format.
  Builder b = NotFound.Builder("Sensor %v not found");
  Exception be = b.New(std::nullopt, "s1");
  EXPECT_EQ(be.Error(), "Sensor s1 not found");
  EXPECT_EQ(be.ExceptionType(), NotFound);
  EXPECT_EQ(b.HTTPStatusCode(), 404);
  EXPECT_EQ(b.String(), NotFound.String());
  EXPECT_TRUE(Data.Is(b));
  EXPECT_THROW(b.RaiseNew(std::nullopt, "own format %v", 1), Exception);
}

TEST(Exception, ErrorRoundTrip) {
  Exception e = MissingPermission.New(std::nullopt, "missing %v", "edit_sensors");
  // Wrapping prefixes the message but keeps the exception inside: As and FromError dig it out with
  // its original text, and the supertype check also sees through the wrapper.
  util::Error err = util::Error::Wrap(e.ToError(), "checking permissions");
  EXPECT_EQ(err.Message(), "checking permissions: missing edit_sensors");
  const Exception* found = err.As<Exception>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->HTTPStatusCode(), 403);
  auto back = Exception::FromError(err);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Error(), "missing edit_sensors");
  EXPECT_FALSE(Exception::FromError(util::Error("plain")).has_value());
  EXPECT_TRUE(Security.IsSupertypeOf(err));
}

TEST(Templates, PlaceholderCount) {
  struct Case {
    const char* format;
    int want;
  };
  // A doubled percent sign is a literal and counts as nothing; any other percent sign counts once,
  // even a trailing one. "%%%v" is one literal pair plus %v, giving 1, while "%%%%v" is two pairs
  // and a plain letter, giving 0.
  for (const auto& c :
       {Case{"Not Implemented (%v)", 1}, Case{"100%% sure", 0}, Case{"%%%v", 1}, Case{"no verbs", 0},
        Case{"%v and %d", 2}, Case{"ends with %", 1}, Case{"%%", 0}, Case{"%%%%v", 0}, Case{"%s%s", 2}, Case{"", 0}}) {
    EXPECT_EQ(CountPlaceholders(c.format), c.want) << c.format;
  }
}

TEST(Templates, ArgumentAdjustment) {
  ExceptionBase no_record = NewBase(NotFound, "No record was found");
  ExceptionBase two = NewBase(Data, "%v needs %v");
  EXPECT_EQ(no_record.ExceptionType().Parent(), NotFound);
  EXPECT_EQ(no_record.HTTPStatusCode(), 404);
  // Each NewBase call creates its own type below the given parent, which is what later tells
  // templates apart.
  EXPECT_NE(no_record.ExceptionType(), two.ExceptionType());

  struct Case {
    const char* name;
    Exception got;
    const char* want;
  };
  // The expected texts follow one scheme: the arguments are arg and then cause, with an empty arg
  // dropped. Surplus ones go in brackets and missing ones are filled with the word nil. For two
  // with an empty arg and no cause, the single nil argument prints as <nil> and the second
  // placeholder becomes nil. The number 0 is not an empty arg.
  const Case cases[] = {
      {"no placeholder, empty arg, no cause", NewException(no_record, "", std::nullopt), "No record was found [<nil>]"},
      {"one placeholder, arg and cause", NewException(ErrNotImplemented, "x", util::Error("y")),
       "Not Implemented (x) [y]"},
      {"one placeholder, empty arg, no cause", NewException(ErrNotImplemented, "", std::nullopt),
       "Not Implemented (<nil>)"},
      {"one placeholder, empty arg, cause", NewException(ErrNotImplemented, "", util::Error("why")),
       "Not Implemented (why)"},
      {"non-text arg", NewException(ErrNotImplemented, 0, std::nullopt), "Not Implemented (0) [<nil>]"},
      {"too few: padded with nil", NewException(two, "", std::nullopt), "<nil> needs nil"},
      {"exact", two.New(std::nullopt, {util::FmtArg::String("a"), util::FmtArg::String("b")}), "a needs b"},
      {"surplus as one list",
       no_record.New(std::nullopt, {util::FmtArg::String("a"), util::FmtArg::Nil(), util::FmtArg::Int(3)}),
       "No record was found [a <nil> 3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Error(), c.want) << c.name;
  EXPECT_EQ(NewException(ErrNotImplemented, "x", util::Error("y")).GetCause()->Message(), "y");
  EXPECT_THROW(RaiseException(no_record, "", std::nullopt), Exception);
}

TEST(Templates, IsInstanceTellsTemplatesApart) {
  ExceptionBase a = NewBase(NotFound, "first %v");
  ExceptionBase b = NewBase(NotFound, "second %v");
  Exception from_a = NewException(a, "1");
  Exception from_b = NewException(b, "2");
  Exception plain_nf = NotFound.New(std::nullopt, "plain");

  EXPECT_TRUE(a.IsInstance(from_a));
  EXPECT_FALSE(a.IsInstance(from_b));
  EXPECT_FALSE(b.IsInstance(from_a));
  // A plain NotFound belongs to the parent of a's type, not to a's type or one below it, so it is
  // no instance.
  EXPECT_FALSE(a.IsInstance(plain_nf));
  EXPECT_TRUE(a.IsInstance(from_a.ToError()));
  EXPECT_FALSE(a.IsInstance(util::Error("plain")));
  // Another template: by the chain of its type.
  EXPECT_TRUE(a.IsInstance(a));
  EXPECT_FALSE(a.IsInstance(b));
  // The parent type still sees both.
  EXPECT_TRUE(NotFound.IsSupertypeOf(from_a));
  EXPECT_TRUE(NotFound.IsSupertypeOf(from_b));
  // An exception of a type derived from the template's type is an instance.
  Exception deeper = a.ExceptionType().Extend({}).New(std::nullopt, "deeper");
  EXPECT_TRUE(a.IsInstance(deeper));
}

TEST(Ids, UniqueAcrossThreads) {
  // Sized before the threads start, because each thread holds a reference to its own element;
  // separate vectors need no lock.
  std::vector<std::vector<int64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&v] {
      for (int i = 0; i < 200; ++i) v.push_back(IO.Extend({}).Id());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& v : ids) {
    // Within one thread ids must rise; across threads the order is open, so the set checks
    // uniqueness alone: 4 threads times 200 ids leave 800.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 800u);
}

TEST(Diagnostics, CreatedExceptionsDebugLine) {
  std::string logged;
  auto level = logctl::GetLevel();
  logctl::SetLevel(logctl::Level::DEBUG);
  logctl::SetSink([](std::string_view l, void* u) { *static_cast<std::string*>(u) += l; }, &logged);
  // The DEBUG level alone must not produce the line; the CreatedExceptions switch has to be on
  // too.
  Data.New(std::nullopt, "quiet");
  EXPECT_EQ(logged, "");
  logctl::CreatedExceptions.SetDebugOn(true);
  Data.New(util::Error("disk"), "loud %v", 1);
  NewBase(Data, "tmpl %v %v");
  logctl::CreatedExceptions.SetDebugOn(false);
  // The sink holds a pointer to the local string, so it must be removed before the function
  // returns. The check above is an EXPECT, which lets the test continue to this point after a
  // failure.
  logctl::ResetSink();
  logctl::SetLevel(level);
  EXPECT_THAT(logged,
              HasSubstr("Created error object: loud 1 type: Invalid data (5) [Internal Server Error] cause: disk"));
  // The match stops at the parenthesis because the new type's id varies from run to run.
  EXPECT_THAT(logged, HasSubstr("Base exception of type: 'Invalid data ("));
  EXPECT_THAT(logged, HasSubstr("and format of: 'tmpl %v %v' has 2 args"));
}

}  // namespace
}  // namespace tavrin::vxexception
