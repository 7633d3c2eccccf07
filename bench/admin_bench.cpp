// The operator side's heavy paths:
// - registering a 256 MiB graph file (non-blocking open, copy with SHA-256 in one pass,
//   sync, rename, store rewrite) against a plain copy with sync of the same file, with
//   the peak memory of the run (hashing in chunks needs no memory of the file's size);
// - capturing a job's output: a program printing 200,000 lines, from the start of the
//   job to the last line in its log, against the same program writing to /dev/null.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "admin/admin_manager.hpp"
#include "peak_rss.hpp"
#include "runtime/runtime.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::admin::AdminManager;
using vantrel::admin::AdminOptions;

// 256u << 20 is 268,435,456 bytes. It has to stay a multiple of the 1 MiB block that graph_file
// writes, and the rate in BM_RegisterGraph256MiB divides a literal 256.0, so the two change
// together.
constexpr std::size_t kGraphBytes = 256u << 20;
constexpr int kLines = 200'000;

// The directory is made on the first call and its path kept for the process. The process id in the
// name keeps two runs at the same time apart, and main removes the whole tree at the end.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vantrel-admin-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Generated once, on first use. The benchmark calls it ahead of its loop, so writing the file is
// never part of a measured pass.
const fs::path& graph_file() {
  static const fs::path path = [] {
    fs::path p = work_dir() / "graph.bin";
    // A fixed seed gives the same bytes in every run, so figures from different runs compare.
    std::mt19937_64 engine(7);
    // 1 << 17 words of 8 bytes make a 1 MiB block, so the loop below runs 256 times.
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(p, std::ios::binary);
    for (std::size_t written = 0; written < kGraphBytes; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = engine();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The baseline: the same bytes copied with plain reads and writes, then synced.
void plain_copy(const fs::path& from, const fs::path& to) {
  vantrel::common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  vantrel::common::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(in.get(), buffer.data(), buffer.size())) > 0;) {
    // write_all is needed because a single write may take only part of the buffer; n, not the
    // buffer size, bounds the last, shorter chunk.
    if (!vantrel::common::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)})) return;
  }
  ::fsync(out.get());
}

// Each pass does both the registration and the plain copy, so the time the library reports covers
// the two together. The separate figures come from the clock readings t0 to t3 and are published
// as counters.
void BM_RegisterGraph256MiB(benchmark::State& state) {
  auto manager = AdminManager::create(AdminOptions{.data_dir = work_dir() / "data"});
  if (!manager) {
    state.SkipWithError("no admin manager");
    return;
  }
  const fs::path& source = graph_file();
  double registering = 0;
  double copying = 0;
  double peak = 0;
  for (auto _ : state) {
    vantrel::bench::reset_peak_rss();
    const double before = vantrel::bench::peak_rss_mb();
    const auto t0 = Clock::now();
    auto meta = (*manager)->register_graph_artifact("g", source.string(), "");
    const auto t1 = Clock::now();
    if (!meta) {
      state.SkipWithError(meta.error().message().c_str());
      return;
    }
    // Read before plain_copy runs, so the copy's buffer cannot count towards the registration. The
    // largest growth of the passes is kept, not the mean.
    peak = std::max(peak, vantrel::bench::peak_rss_mb() - before);
    const auto t2 = Clock::now();
    plain_copy(source, work_dir() / "copy.bin");
    const auto t3 = Clock::now();
    registering += seconds(t1 - t0);
    copying += seconds(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  // registering / n is the mean time of a pass: 1.5 s over 3 passes is 0.5 s, which gives 512
  // MiB/s.
  state.counters["register_MiB_per_s"] = 256.0 / (registering / n);
  // Both sums cover the same passes, so n cancels out; a value above 1 means registering is slower
  // than copying.
  state.counters["ratio_to_plain_copy"] = registering / copying;
  state.counters["peak_rss_growth_MiB"] = peak;
}
BENCHMARK(BM_RegisterGraph256MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_JobOutput200kLines(benchmark::State& state) {
  // Declared before the manager, which is given its executor, so that it is destroyed after the
  // manager.
  vantrel::runtime::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  const fs::path printer = work_dir() / "printer.sh";
  {
    // The inner block closes the stream, so the script is completely written before a job can run
    // it.
    std::ofstream out(printer);
    // exec replaces the shell with seq, so the process that was started is the one that prints.
    out << "#!/bin/sh\nexec seq 1 " << kLines << "\n";
  }
  fs::permissions(printer, fs::perms::owner_all);
  // The lookup function captures printer by reference; printer is declared earlier and so outlives
  // the manager.
  auto manager = AdminManager::create(AdminOptions{.executor = runtime.executor(),
                                                   .data_dir = work_dir() / "jobs",
                                                   .env = [&](const char* name) -> std::optional<std::string> {
                                                     if (std::string_view(name) == "OSM_IMPORTER_BIN")
                                                       return printer.string();
                                                     return std::nullopt;
                                                   }});
  if (!manager) {
    state.SkipWithError("no admin manager");
    return;
  }
  const std::string last = std::to_string(kLines);
  double capturing = 0;
  double plain = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string id = (*manager)->start_job("import_ev", "bench", {{"gpx_file", "g"}}, "").job_id;
    for (;;) {
      auto job = (*manager)->get_job(id);
      // Waits for both the end of the job and its last line, without relying on which comes first.
      // The whole log is searched because the last number need not be the last entry.
      if (job && job->finished() && !job->logs.empty() &&
          std::ranges::any_of(job->logs, [&](const auto& e) { return e.message == last; })) {
        break;
      }
      // The poll interval adds up to about a millisecond to each measured capture.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t1 = Clock::now();
    // std::system runs the command through a shell, as the job's script does, so both sides pay
    // for starting one.
    if (std::system(("seq 1 " + last + " > /dev/null").c_str()) != 0) state.SkipWithError("seq failed");
    const auto t2 = Clock::now();
    capturing += seconds(t1 - t0);
    plain += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  // With a mean capture of 0.4 s this gives 200,000 / 0.4 = 500,000 lines per second.
  state.counters["lines_per_s"] = kLines / (capturing / n);
  state.counters["ratio_to_dev_null"] = capturing / plain;
}
BENCHMARK(BM_JobOutput200kLines)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of main.
  fs::remove_all(work_dir(), ignored);
  return 0;
}
