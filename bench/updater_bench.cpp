// bench-deps: tavrin_updater
// A full build of one rule-set policy: three local sources (two plain rule
// files and one gzip-compressed tar) totalling 100,000 rules, and one
// modifier file of 2,000 modifiers (argument 0: all on indexed keys; 1: a
// quarter on the message text). Reports the peak resident size.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "updater/job.h"
#include "updater/sourcemanager.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin::updater;
namespace suricata = tavrin::updater::suricata;

// Makes count rules with consecutive sids starting at from. Those whose sid divides by 10 are
// commented out. Callers must pass ranges that do not overlap, or sources would share sids.
std::string Rules(int from, int count) {
  std::string out;
  for (int sid = from; sid < from + count; ++sid) {
    out += (sid % 10 == 0 ? "# " : "");
    out += "alert tcp $HOME_NET any -> $EXTERNAL_NET [80,443] (msg:\"ET POLICY rule " + std::to_string(sid) +
           "\"; flow:established,to_server; content:\"GET\"; http_method; classtype:policy-violation; "
           "metadata:created_at 2024_01_01; sid:" +
           std::to_string(sid) + "; rev:2;)\n";
  }
  return out;
}

// libarchive's write callback: user is the string that TarGz passes to archive_write_open.
// Returning n tells the library that the whole block was taken; a smaller count would mean a
// partial write.
la_ssize_t Append(struct archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// The order matters. Filter and format are set before the archive is opened, and the size before
// the header is written, because a tar header carries it. Closing pushes the remaining compressed
// data through Append, so out is complete only after that.
std::string TarGz(const std::string& name, const std::string& content) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

suricata::Resource Res(const std::string& id, suricata::ResourceType t, const fs::path& p) {
  suricata::Resource r;
  r.ID = id;
  r.Type = t;
  r.URL = suricata::URL::Parse("file://" + p.string()).value();
  return r;
}

void BM_FullPolicyBuild(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from sharing files.
  fs::path dir = fs::temp_directory_path() / ("updater-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "worker");
  Write(dir / "emerging.rules", Rules(1000000, 40000));
  Write(dir / "vendor.tar.gz", TarGz("rules/vendor.rules", Rules(2000000, 30000)));
  Write(dir / "local.rules", Rules(3000000, 30000));
  std::string mods;
  for (int i = 0; i < 2000; ++i) {
    // Steps of 17 spread the modifiers over the first source. The highest sid, 1000000 + 1999 * 17
    // = 1033983, is still below its end at 1039999, so each one names a rule that exists.
    int sid = 1000000 + i * 17;
    switch (i % 4) {
      case 0: mods += "- " + std::to_string(sid) + "\n"; break;
      case 1: mods += "+ " + std::to_string(sid) + "\n"; break;
      case 2: mods += "~ " + std::to_string(sid) + " action:drop\n"; break;
      default:
        // With the argument set, a quarter of the modifiers match on the
        // message, which has no index and scans every rule.
        if (state.range(0) == 1)
          mods += "- msg:\"ET POLICY rule " + std::to_string(2000000 + i) + "\"\n";
        else
          mods += "- 1:" + std::to_string(2000000 + i) + "\n";
        break;
    }
  }
  Write(dir / "mods.txt", mods);

  storage::Policy p;
  p.ID = 1;
  p.EnsureFlowbits = true;
  p.Sources = {Res("a", suricata::ResourceType::Source, dir / "emerging.rules"),
               Res("b", suricata::ResourceType::Source, dir / "vendor.tar.gz"),
               Res("c", suricata::ResourceType::Source, dir / "local.rules")};
  p.Modifiers = {Res("m", suricata::ResourceType::Modifier, dir / "mods.txt")};
  auto sm = NewSourceManager({LoggerSM(logger::Nop())}).value();
  // The environment holds a plain pointer to the source manager, so sm must stay alive for as long
  // as Process is called with env.
  BuildEnv env{logger::Nop(), sm.get(), dir / "output", dir / "worker", {}};

  size_t rules = 0;
  for (auto _ : state) {
    Output out = Process(Context(), env, p);
    rules = out.Rules.size();
    // A source or modifier that failed would leave less work to do and a misleadingly short time,
    // so any such error marks the benchmark as failed.
    if (!out.SourceErrs.empty() || !out.ModifierErrs.empty() || !out.Suricata) state.SkipWithError("build failed");
    if (out.Suricata) (void)out.Suricata->Close();
  }
  struct rusage ru {};
  // Linux gives ru_maxrss in kilobytes, as the highest value in the life of the process. It
  // therefore includes generating the sources, and the run with argument 1 cannot report less than
  // the earlier run with argument 0.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_FullPolicyBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
