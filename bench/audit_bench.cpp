// bench-deps: tavrin_security_audit
// Audit records per second through the audit middleware: 64 concurrent
// writers, each request carrying a 10 KB JSON body that is captured,
// redacted, encoded and appended to the rotating audit file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/webctx/webctx.h"
#include "security/audit/middleware.h"

namespace {

namespace audit = tavrin::security::audit;
namespace webctx = tavrin::webctx;

// A request held in memory whose reply is dropped.
class BenchContext : public webctx::Context {
 public:
  // Keeps a reference, so the string must outlive the context; this way no body copy is made per
  // request.
  explicit BenchContext(const std::string& body) : body_(body) {}
  std::string_view Method() const override { return "PUT"; }
  std::string_view RequestURI() const override { return "/tavrin/v1/policies/7?dry-run=0"; }
  std::string_view Host() const override { return "tavrin.example"; }
  std::string_view RemoteAddr() const override { return "192.0.2.7:40000"; }
  bool IsTLS() const override { return true; }
  const webctx::Headers& RequestHeaders() const override { return headers_; }

 protected:
  tavrin::util::Result<size_t> DoReadBody(std::span<char> buf) override {
    // Copies whatever fits and moves pos_ on, so a 10,200-byte body read through a 4,096-byte
    // buffer gives 4,096, 4,096, 2,008 and then 0.
    size_t n = std::min(buf.size(), body_.size() - pos_);
    std::copy_n(body_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  tavrin::util::Status DoWriteHeader(int, const webctx::Headers&) override { return tavrin::util::Ok(); }
  tavrin::util::Status DoWrite(std::string_view) override { return tavrin::util::Ok(); }

 private:
  const std::string& body_;
  size_t pos_ = 0;
  webctx::Headers headers_{{"Content-Type", "application/json"}, {"User-Agent", "bench"}};
};

struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<audit::Logger> logger;
  webctx::Handler handler;
  std::string body;

  Setup() {
    char tmpl[] = "/tmp/tavrin-audit-bench-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array instead of a literal.
    dir = ::mkdtemp(tmpl);
    audit::Config c;
    c.DirectoryPath = (dir / "audit").string();
    logger = *audit::Logger::NewLogger(c);
    handler = audit::Middleware(logger)([](webctx::Context& ctx) {
      if (auto* b = audit::RecordBuilderOf(ctx)) b->ActionType(audit::ActionType::PolicyUpdate);
      auto read = ctx.ReadAllBody();
      return ctx.NoContent(read ? 200 : 400);
    });
    // About 10 KB: parameter values and one password that gets redacted.
    body = R"({"name":"bench-policy","password":"secret","config":{)";
    // Each entry adds 63 bytes plus the digits of i and ends in a comma, so the member appended
    // after the loop keeps the JSON valid. The loop ends at 10,176 bytes or just above.
    for (int i = 0; body.size() < 10 * 1024 - 64; ++i)
      body += "\"zeek.param." + std::to_string(i) + "\":\"value-" + std::string(40, 'v') + "\",";
    body += R"("admin.password":"x"}})";
  }
  ~Setup() {
    // The logger stops before its directory is deleted; the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    logger->Stop(false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& Shared() {
  // All benchmark threads and both benchmarks share this one instance; C++ makes concurrent first
  // callers wait until a single construction is done.
  static Setup s;
  return s;
}

void BM_AuditMiddleware10KBody(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    // A context can be read only once, since pos_ never goes back: a reused one would give an
    // empty body from the second request on.
    BenchContext c(s.body);
    benchmark::DoNotOptimize(s.handler(c));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.body.size()));
}
// Wall-clock time makes the rates include time spent blocked, which CPU time would leave out.
BENCHMARK(BM_AuditMiddleware10KBody)->Threads(1)->Threads(64)->UseRealTime();

void BM_AuditWriteRecord(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    // Builds the record directly, with no request or body, so this measures the logger without the
    // middleware; building the record is part of the time.
    audit::RecordBuilder b;
    b.ActionType(audit::ActionType::TagUpdate).Actor("bench").AddDetail("id", 7).Success(true);
    s.logger->WriteRecord(b.Build());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditWriteRecord)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
