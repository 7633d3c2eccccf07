// Admin jobs: the commands of each job type, the captured output, and the runner with
// stand-in programs (small shell scripts written by the tests) in place of the importer
// and the deployment script: exit codes, signals, spawn failures, non-UTF-8 and long
// output, what the child inherits, cancellation and the job operations.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/job_table.hpp"
#include "admin/output_lines.hpp"
#include "admin_test_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::env_from;

// ---- commands ----

TEST(AdminJobCommand, CommandsOfEachJobType) {
  const auto no_env = env_from({});
  // A case with an error text expects the build to fail with exactly that text; its program and
  // arguments are then not looked at. The parameter cases pin down that blankness decides whether
  // a value counts as given, but a value that counts is passed on untrimmed: " \t" is no file,
  // while " g " reaches the importer with its spaces.
  struct Case {
    const char* name;
    std::string type;
    // An empty value is not handled alike everywhere: import_ev passes an empty config_dir as an
    // empty argument instead of falling back to "config", while import_osm leaves a blank
    // source_label out altogether. The target differs too: import_ev takes "Production" as it is,
    // import_osm refuses it.
    JobParams params;
    EnvLookup env;
    std::string program;
    std::vector<std::string> arguments;
    // Where two parameters are wrong, the text also fixes the order of the checks: an empty file
    // with target "x" reports the file.
    std::string error;
  } cases[] = {
      {"import_ev defaults",
       "import_ev",
       {{"gpx_file", "chargers.gpx"}},
       no_env,
       "osm-importer",
       {"export-charging-overlay", "--config-dir", "config", "--target", "production", "--file", "chargers.gpx"},
       ""},
      {"import_ev passes any target",
       "import_ev",
       {{"gpx_file", " g "}, {"target", "Production"}, {"config_dir", ""}},
       env_from({{"OSM_IMPORTER_BIN", "/opt/imp"}}),
       "/opt/imp",
       {"export-charging-overlay", "--config-dir", "", "--target", "Production", "--file", " g "},
       ""},
      {"import_ev needs its file",
       "import_ev",
       {{"gpx_file", " \t"}},
       no_env,
       "",
       {},
       "Missing required parameter 'gpx_file'"},
      {"import_osm options",
       "import_osm",
       {{"file", "a.pbf"},
        {"target", "local"},
        {"source_label", " "},
        {"admin_levels", "4,6"},
        {"region_label", " r "}},
       no_env,
       "osm-importer",
       {"import", "--file", "a.pbf", "--config-dir", "config", "--target", "local", "--region-label", " r ",
        "--admin-levels", "4,6"},
       ""},
      {"import_osm target",
       "import_osm",
       {{"file", "a.pbf"}, {"target", "Production"}},
       no_env,
       "",
       {},
       "Invalid target 'Production'. Use local/master/production"},
      {"import_osm file first",
       "import_osm",
       {{"file", ""}, {"target", "x"}},
       no_env,
       "",
       {},
       "Missing required parameter 'file'"},
      {"deploy",
       "deploy_vantrel",
       {{"registry_image", "img:1"}},
       env_from({{"DEPLOY_SCRIPT_PATH", "/tmp/d.sh"}}),
       "bash",
       {"/tmp/d.sh", "img:1"},
       ""},
      {"deploy default image",
       "deploy_vantrel",
       {},
       env_from({{"DEPLOY_SCRIPT_PATH", " /d.sh"}}),
       "bash",
       {" /d.sh", kDefaultDeployImage},
       ""},
      {"deploy blank script",
       "deploy_vantrel",
       {},
       env_from({{"DEPLOY_SCRIPT_PATH", "   "}}),
       "",
       {},
       "DEPLOY_SCRIPT_PATH is empty"},
      {"deploy unset",
       "deploy_vantrel",
       {},
       no_env,
       "",
       {},
       "DEPLOY_SCRIPT_PATH is not set; vantrel is not deployed via Docker. Set it to your on-vehicle update script if "
       "you use this job."},
      {"other type", "reboot", {}, no_env, "", {}, "Unsupported job type 'reboot'"},
  };
  for (const auto& c : cases) {
    auto command = build_job_command(c.type, c.params, c.env);
    // The loop goes on after a refused command, because reading command->program from a failed
    // result would be invalid.
    if (!c.error.empty()) {
      ASSERT_FALSE(command) << c.name;
      EXPECT_EQ(command.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(command) << c.name << ": " << command.error().message();
    EXPECT_EQ(command->program, c.program) << c.name;
    EXPECT_EQ(command->arguments, c.arguments) << c.name;
  }
}

// ---- captured lines ----

std::vector<std::string> split(std::initializer_list<std::string_view> chunks,
                               std::size_t limit = kJobLogMessageLimit) {
  // The limit is used twice, as by a caller that stores log messages: the splitter gets it to
  // bound its buffer, and truncate() then cuts the line that comes out. finish() delivers a last
  // line that had no line feed.
  std::vector<std::string> lines;
  OutputLines splitter([&](std::string line) { lines.push_back(truncate(line, limit)); }, limit);
  for (auto chunk : chunks) splitter.feed(chunk);
  splitter.finish();
  return lines;
}

TEST(AdminJobOutput, LinesAsTheLogKeepsThem) {
  using Lines = std::vector<std::string>;
  // The carriage return before a line feed is dropped, the empty line is kept, "b" and "c" join
  // across two chunks, and "last" comes out at finish().
  EXPECT_EQ(split({"a\r\n\nb", "c\n", "last"}), (Lines{"a", "", "bc", "last"}));
  EXPECT_EQ(split({"x\r"}), (Lines{"x\r"}));  // no line feed: the carriage return stays
  // Without any input finish() must not produce an empty line.
  EXPECT_EQ(split({""}), Lines{});
  // Each invalid byte becomes one replacement character, and the lines after it still arrive.
  EXPECT_EQ(split({"\xff\xfe ok\n", "after\n"}), (Lines{"\uFFFD\uFFFD ok", "after"}));

  // The leading "a" moves the two-byte characters to odd offsets, so that a cut at an even byte
  // count would split one. The kept text is 1 + 2 * 749 = 1499 bytes, since one more character
  // would make 1501; with the three dots that gives 1502.
  std::string e_acute;
  for (int i = 0; i < 2000; ++i) e_acute += "\u00e9";
  const std::string long_line = "a" + e_acute;
  const auto cut = split({long_line + "\n"});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], "a" + e_acute.substr(0, 2 * 749) + "...");
  EXPECT_EQ(cut[0].size(), 1502u);

  // Whatever the chunking and content, the bounded buffer shortens a line exactly as the
  // whole line would be shortened.
  const std::string mixed =
      "\xf0\x9f\x98"
      "abc\u00e9\xff\r\n";
  // Each copy of the text has ten bytes before its line feed, among them a broken four-byte
  // sequence, a two-byte character, a lone invalid byte and the carriage return. Limits from 5 to
  // 10 therefore put the cut near or inside each kind.
  for (std::size_t limit : {5u, 6u, 7u, 8u, 9u, 10u}) {
    for (std::size_t n = 1; n <= 12; ++n) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += mixed;
      std::vector<std::string> expected;
      // The reference splitter gets a limit far above the at most 132 bytes of input, so it
      // delivers whole lines, which are shortened afterwards.
      OutputLines whole([&](std::string line) { expected.push_back(line); }, 1 << 20);
      whole.feed(text);
      whole.finish();
      for (auto& line : expected) line = truncate(line, limit);
      std::vector<std::string> chunked;
      OutputLines bounded([&](std::string line) { chunked.push_back(truncate(line, limit)); }, limit);
      // Feeding single bytes splits every multi-byte sequence and every carriage return and line
      // feed pair across calls, so the splitter has to carry that state itself.
      for (char c : text) bounded.feed({&c, 1});
      bounded.finish();
      EXPECT_EQ(chunked, expected) << "limit " << limit << ", copies " << n;
    }
  }
}

// ---- what the logs may hold ----

std::size_t entry_bytes(const JobLogEntry& e) { return sizeof(JobLogEntry) + e.message.size(); }

// Counts an entry as the size of its struct plus its message bytes, the same measure that the
// tests below expect from JobTable::log_bytes().
std::size_t log_bytes(const JobRecord& r) {
  std::size_t bytes = 0;
  for (const auto& e : r.logs) bytes += entry_bytes(e);
  return bytes;
}

// Messages of 100 bytes: the tag and the number, then padding.
std::string hundred(char tag, int i) {
  // The tag and number are far shorter than 100 characters, so the resize only pads. The padding
  // character also serves messages(), which cuts at the first '.' to get the name back.
  std::string text = fmt::format("{}{}", tag, i);
  text.resize(100, '.');
  return text;
}

std::vector<std::string> messages(const JobRecord& r) {
  std::vector<std::string> out;
  for (const auto& e : r.logs) out.push_back(e.message.substr(0, e.message.find('.')));
  return out;
}

TEST(AdminJobTable, LogsKeepWithinTheByteBudget) {
  using Names = std::vector<std::string>;
  // All short messages cost the same, so the budget is exactly ten entries and each eviction below
  // can be counted by hand.
  const std::size_t entry = sizeof(JobLogEntry) + 100;
  JobTable table(10 * entry);
  for (const char* id : {"a", "b", "c"}) {
    JobRecord r;
    r.job_id = id;
    r.status = kJobRunning;
    table.insert(std::move(r));
  }
  // The references are taken after the last insert and used to the end of the test, so the table
  // must not move its records while lines are added or jobs finish.
  JobRecord& a = *table.find("a");
  JobRecord& b = *table.find("b");
  JobRecord& c = *table.find("c");
  for (int i = 0; i < 4; ++i) table.append_line(b, {1, "info", hundred('b', i)});
  for (int i = 0; i < 4; ++i) table.append_line(a, {1, "info", hundred('a', i)});
  // Job a was inserted first but b finishes first, which tells eviction by finishing order apart
  // from eviction by insertion order.
  b.status = kJobSucceeded;
  table.finished("b");  // b finished first: the oldest finished job
  a.status = kJobSucceeded;
  table.finished("a");

  // The running job c takes the place of the finished jobs' lines, the oldest job's oldest lines first.
  for (int i = 0; i < 3; ++i) table.append_line(c, {1, "info", hundred('c', i)});
  // Eight lines were held, so c0 and c1 fit and c2 is the eleventh: one line has to go, and it is
  // b0.
  EXPECT_EQ(messages(b), (Names{"b1", "b2", "b3"}));
  EXPECT_EQ(messages(a).size(), 4u);
  // The table is full with three lines of b, four of a and three of c. Four more lines push out
  // b1, b2 and b3, then a0.
  for (int i = 3; i < 7; ++i) table.append_line(c, {1, "info", hundred('c', i)});
  EXPECT_TRUE(b.logs.empty());
  EXPECT_EQ(messages(a), (Names{"a1", "a2", "a3"}));
  EXPECT_EQ(table.log_bytes(), 10 * entry);

  // With no finished lines left, the running job keeps its newest lines.
  for (int i = 7; i < 12; ++i) table.append_line(c, {1, "info", hundred('c', i)});
  // Five more lines first use up a1, a2 and a3; the last two then cost the running job its own c0
  // and c1.
  EXPECT_TRUE(a.logs.empty());
  EXPECT_EQ(messages(c), (Names{"c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11"}));
  EXPECT_EQ(table.log_bytes(), 10 * entry);
  // The job's own entries count too; the newest is always kept.
  table.add_entry(c, {1, "info", std::string(20 * entry, 'x')});
  // This entry alone is more than twice the budget. Everything else is dropped for it and the
  // total is allowed to stay above the budget, so a log never ends up empty through its own newest
  // entry.
  EXPECT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(table.log_bytes(), entry_bytes(c.logs.back()));
}

TEST(AdminJobTable, ForgottenRecordsGiveTheirBytesBack) {
  JobTable table;
  // Each record finishes right after it is inserted, so the finishing order is the numeric order
  // and the five surplus records are 0 to 4.
  for (std::size_t i = 0; i < kFinishedJobLimit + 5; ++i) {
    JobRecord r;
    r.job_id = std::to_string(i);
    r.status = kJobFailed;
    // The entry is already in the record when it is inserted, so insert() has to count the bytes a
    // record brings along, not just those appended later.
    r.logs.push_back({1, "info", hundred('f', static_cast<int>(i))});
    table.insert(std::move(r));
    table.finished(std::to_string(i));
  }
  // Record 4 is the last one forgotten and 5 the oldest one kept, which fixes the limit exactly on
  // both sides.
  EXPECT_EQ(table.find("4"), nullptr);
  ASSERT_NE(table.find("5"), nullptr);
  // A forgotten record whose bytes were still counted would leave the total five entries too high
  // and make the table evict lines too early.
  EXPECT_EQ(table.log_bytes(), kFinishedJobLimit * (sizeof(JobLogEntry) + 100));
}

// ---- running jobs ----

class AdminJobs : public ::testing::Test {
protected:
  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    // The runner starts the script directly as the program, so it needs the execute permission as
    // well as the interpreter line.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // Overwrites the executor, data directory and environment in the given options; other fields,
  // such as the log budget or the pidfd opener, pass through as the test set them. Managers made
  // in one test share the data directory and the runtime.
  std::shared_ptr<AdminManager> manager(std::map<std::string, std::string> env = {}, AdminOptions options = {}) {
    options.executor = runtime_.executor();
    options.data_dir = dir_.path() / "admin";
    options.env = env_from(std::move(env));
    return testing::make_manager(std::move(options));
  }

  // Polls the job until `done` holds (or fails the test after ten seconds).
  static JobRecord wait_for(AdminManager& m, const std::string& id, const std::function<bool(const JobRecord&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto job = m.get_job(id);
      // An unknown id is polled like an unfinished job, so a wrong id also ends in the timeout
      // below.
      if (job && done(*job)) return *job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << id << " did not get there; status " << (job ? job->status : "none")
                      << ", last entry "
                      << (job && !job->logs.empty() ? job->logs.back().message.substr(0, 200) : "none");
        // ADD_FAILURE does not leave the function, so the caller gets the last record seen, or an
        // empty one, and its own checks continue.
        return job.value_or(JobRecord{});
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The job's final record once its log also holds `last_line`.
  static JobRecord finished_with(AdminManager& m, const std::string& id, const std::string& last_line) {
    // The finished status alone is not enough: output is appended independently of the exit, so
    // the last lines may come after the status has changed. The text must equal a whole message,
    // not just part of one.
    return wait_for(m, id, [&](const JobRecord& r) {
      return r.finished() && std::ranges::any_of(r.logs, [&](const JobLogEntry& e) { return e.message == last_line; });
    });
  }

  static std::string start(AdminManager& m, const std::string& type, JobParams params = {{"gpx_file", "f.gpx"}}) {
    auto started = m.start_job(type, "tester", std::move(params), "PROCEED");
    // EXPECT and not ASSERT, because a googletest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(started.accepted) << started.message;
    return started.job_id;
  }

  static std::vector<std::pair<std::string, std::string>> entries(const JobRecord& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : r.logs) out.emplace_back(e.level, e.message);
    return out;
  }

  // Declared before the runtime and therefore destroyed after it, so the scripts and the data
  // directory still exist while the runtime shuts down.
  fixtures::ScratchDir dir_;
  // The test without pidfds relies on the two blocking threads: it keeps four programs waiting at
  // once to exceed them.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(AdminJobs, CapturesBothStreamsAndTheExit) {
  // The last output has no line feed, so it can only be recorded when the reader reaches the end
  // of the stream.
  const std::string importer = script("importer", R"(echo "args: $*"; echo "to stderr" >&2; printf 'no line feed')");
  auto m = manager({{"OSM_IMPORTER_BIN", importer}});
  const std::string id = start(*m, "import_ev");
  // The two readers and the runner append in any order: wait for all seven entries.
  const JobRecord r = wait_for(*m, id, [](const JobRecord& r) { return r.finished() && r.logs.size() >= 7; });
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.requested_by, "tester");
  EXPECT_GE(r.started_at, r.created_at);
  EXPECT_GE(r.finished_at, r.started_at);
  auto log = entries(r);
  using Entry = std::pair<std::string, std::string>;
  // The first three entries are written before the program can print anything, so their order is
  // fixed and they are checked by index.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], (Entry{"info", "Job queued: import_ev"}));
  EXPECT_EQ(log[1], (Entry{"info", "Job started"}));
  EXPECT_EQ(log[2],
            (Entry{"info", "Executing: " + importer +
                               " export-charging-overlay --config-dir config --target production --file f.gpx"}));
  for (const Entry& line :
       {Entry{"info", "args: export-charging-overlay --config-dir config --target production --file f.gpx"},
        Entry{"error", "to stderr"}, Entry{"info", "no line feed"}, Entry{"info", "Job finished successfully"}}) {
    // The other four entries come in no fixed order, so they are counted. A count of exactly one
    // also catches a line that was recorded twice.
    EXPECT_EQ(std::ranges::count(log, line), 1) << line.second;
  }
  EXPECT_EQ(log.size(), 7u);
}

TEST_F(AdminJobs, FailuresAreRecorded) {
  struct Case {
    const char* name;
    std::string program;  // as OSM_IMPORTER_BIN; none: unset
    JobParams params;
    std::string message;
    // -1 stands for having no exit code: the program died from a signal, was never spawned, or the
    // command could not be built.
    int exit_code;
    bool executed;  // an "Executing:" entry comes first
  } cases[] = {
      {"exit code", script("exit3", "exit 3"), {{"gpx_file", "g"}}, "Command failed with exit code 3", 3, true},
      {"signal", script("selfkill", "kill -9 $$"), {{"gpx_file", "g"}}, "Command failed with exit code -1", -1, true},
      {"spawn", "/nonexistent", {{"gpx_file", "g"}}, "Failed to spawn command '/nonexistent'", -1, true},
      {"empty program", "", {{"gpx_file", "g"}}, "Failed to spawn command ''", -1, true},
      {"NUL in an argument",
       script("never", "exit 0"),
       {{"gpx_file", std::string("g\0h", 3)}},
       "Failed to spawn command '" + (dir_.path() / "never").string() + "'",
       -1,
       true},
      {"no parameters", "osm-importer", {}, "Missing required parameter 'gpx_file'", -1, false},
  };
  for (const auto& c : cases) {
    // The program path comes from the manager's environment, so each case needs a manager of its
    // own.
    auto m = manager({{"OSM_IMPORTER_BIN", c.program}});
    const std::string id = start(*m, "import_ev", c.params);
    const JobRecord r = finished_with(*m, id, c.message);
    EXPECT_EQ(r.status, "failed") << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    // The failure text is kept twice, as the record's message and as an error entry that closes
    // the log. None of these programs prints anything, so that entry is the last one.
    EXPECT_EQ(r.logs.back().level, "error") << c.name;
    ASSERT_GE(r.logs.size(), 3u) << c.name;
    // Entries 0 and 1 are the queued and started lines. If the parameters are refused, entry 2 is
    // already the error, and no command line is logged.
    EXPECT_EQ(r.logs[2].message.starts_with("Executing: "), c.executed) << c.name;
  }
}

TEST_F(AdminJobs, DeployRunsTheScriptWithBash) {
  // Not executable: bash reads it.
  const fs::path deploy = dir_.write("deploy.sh", "echo \"image=$1 count=$#\"\n");
  auto m = manager({{"DEPLOY_SCRIPT_PATH", deploy.string()}});
  // The token is compared with its case, so "proceed" is refused, and a refused start hands out no
  // job id.
  auto refused = m->start_job("deploy_vantrel", "", {{"registry_image", "img:1"}}, "proceed");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, "Confirm token required: use PROCEED");
  EXPECT_EQ(refused.job_id, "");
  const std::string id = start(*m, "deploy_vantrel", {{"registry_image", "img:1"}});
  // The count of 1 shows that the script gets the image as its sole argument; the script path
  // itself goes to bash.
  const JobRecord r = finished_with(*m, id, "image=img:1 count=1");
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.logs[2].message, "Executing: bash " + deploy.string() + " img:1");
}

TEST_F(AdminJobs, OutputIsReadToTheEndAndBounded) {
  // Invalid UTF-8 does not end the capture, 6000 lines keep the newest 5000, and a long
  // line is cut at a character boundary.
  const std::string printer = script("printer", R"(printf '\377\376 bad\n'
i=1; while [ $i -le 6000 ]; do echo "line $i"; i=$((i+1)); done
printf 'a'; i=0; while [ $i -lt 2000 ]; do printf '\303\251'; i=$((i+1)); done; echo)");
  auto m = manager({{"OSM_IMPORTER_BIN", printer}});
  const std::string id = start(*m, "import_ev");
  std::string long_entry = "a";
  for (int i = 0; i < 749; ++i) long_entry += "\u00e9";
  long_entry += "...";
  // The long line is printed last, so once it is in the log, all standard output before it has
  // been handled too. Its expected form is 1 + 749 * 2 + 3 = 1502 bytes.
  const JobRecord r = finished_with(*m, id, long_entry);
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_TRUE(r.logs.size() == kJobLogEntryLimit || r.logs.size() == kJobLogEntryLimit + 1) << r.logs.size();
  auto has = [&](const std::string& text) {
    return std::ranges::any_of(r.logs, [&](auto& e) { return e.message == text; });
  };
  EXPECT_TRUE(has("line 6000"));
  EXPECT_FALSE(has("line 1000"));
  EXPECT_EQ(long_entry.size(), 1502u);

  // The byte written as \351 opens a three-byte sequence in UTF-8, but a line feed follows. The
  // line must still end there, with one replacement character, and not swallow the line feed or
  // the next text.
  const std::string bad = script("bad", R"(printf 'caf\351\n'; echo after)");
  auto m2 = manager({{"OSM_IMPORTER_BIN", bad}});
  const JobRecord r2 = finished_with(*m2, start(*m2, "import_ev"), "after");
  EXPECT_TRUE(std::ranges::any_of(r2.logs, [](auto& e) { return e.message == "caf\uFFFD"; }));
}

// Through the runner: a job alone beyond the budget keeps its newest lines; the next
// job's lines then push out the finished job's oldest ones.
TEST_F(AdminJobs, OutputBeyondTheByteBudget) {
  constexpr std::size_t kBudget = 64 * 1024;
  // As many lines of 1000 bytes (the number, then zeros) as its "gpx_file" says.
  const std::string printer =
      script("printer", R"(i=1; while [ $i -le "$7" ]; do printf '%04d%0996d\n' $i 0; i=$((i+1)); done)");
  // The script reads "$7" because the importer's arguments come first: the subcommand,
  // --config-dir and its value, --target and its value, and --file are 1 to 6, so the gpx_file
  // value is the seventh.
  auto m = manager({{"OSM_IMPORTER_BIN", printer}}, AdminOptions{.job_log_budget_bytes = kBudget});
  const auto line = [](int i) { return fmt::format("{:04}{}", i, std::string(996, '0')); };
  const auto numbers = [](const JobRecord& r) {
    std::vector<int> out;
    for (const auto& e : r.logs) {
      // The size of 1000 picks out the script's lines and skips the runner's own shorter entries.
      if (e.message.size() == 1000) out.push_back(std::stoi(e.message.substr(0, 4)));
    }
    return out;
  };

  const std::string big = start(*m, "import_ev", {{"gpx_file", "200"}});
  const std::vector<int> alone = numbers(finished_with(*m, big, line(200)));
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone.back(), 200);
  // At 1000 message bytes a line, 65536 bytes hold at most 65 lines even without the struct size,
  // so the oldest one left is number 136 or later.
  EXPECT_GT(alone.front(), 130);  // some 60 lines fit
  EXPECT_LE(log_bytes(*m->get_job(big)), kBudget);

  const std::string small = start(*m, "import_ev", {{"gpx_file", "40"}});
  const JobRecord second = finished_with(*m, small, line(40));
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 1);
  // The running job loses none of its 40 lines although the budget was nearly used up, because the
  // finished job's lines give way first.
  EXPECT_EQ(numbers(second), all);
  const JobRecord first = *m->get_job(big);
  const std::vector<int> left = numbers(first);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), 200);
  // Room for 40 new lines of equal size takes nearly as many old ones; the margin allows for what
  // was still free and for the runner's short entries.
  EXPECT_GT(left.front(), alone.front() + 30);
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_LE(log_bytes(first) + log_bytes(second), kBudget);
}

// Where no pidfd can be opened, the program is still waited for without a thread of
// its own: its exit is recorded and it is reaped, a cancelled job's program too, and
// however many programs run, the blocking pool stays free for the file work of calls.
std::atomic<int> refused_pidfds{0};
// Behaves like a kernel without the pidfd call, which reports ENOSYS. The count lets the test
// prove that the opener was really asked and the fallback was in use.
int refuse_pidfd(pid_t) {
  ++refused_pidfds;
  errno = ENOSYS;
  return -1;
}

TEST_F(AdminJobs, WithoutPidfdsExitsAreRecordedAndChildrenReaped) {
  const fs::path pid_file = dir_.path() / "pid";
  const fs::path release = dir_.path() / "release";
  // The gpx_file value selects what the program does. A value that matches no branch, such as
  // "none", leaves the script to end with code 0. A "wait" program prints its line and then polls
  // until the release file exists.
  const std::string program = script("program", "echo $$ > " + pid_file.string() + R"(
case "$7" in
  exit7) exit 7 ;;
  signal) kill -9 $$ ;;
  wait) echo waiting; while [ ! -e ")" + release.string() + R"(" ]; do sleep 0.02; done; exit 0 ;;
esac)");
  auto m = manager({{"OSM_IMPORTER_BIN", program}}, AdminOptions{.pidfd_opener = refuse_pidfd});
  // An exited child keeps its /proc entry as a zombie until its parent waits for it, so the entry
  // disappearing shows that it was reaped and not merely that it ended.
  const auto reaped = [](pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return !fs::exists(proc);
  };
  struct Case {
    std::string how;
    std::string status;
    int exit_code;
  } cases[] = {{"exit7", "failed", 7}, {"signal", "failed", -1}, {"none", "succeeded", 0}};
  for (const auto& c : cases) {
    refused_pidfds = 0;
    // Removing the file keeps a case from reading the process id left by the one before.
    fs::remove(pid_file);
    const std::string id = start(*m, "import_ev", {{"gpx_file", c.how}});
    const JobRecord r = wait_for(*m, id, [](const JobRecord& r) { return r.finished(); });
    EXPECT_EQ(r.status, c.status) << c.how;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.how;
    EXPECT_EQ(refused_pidfds, 1) << c.how;
    // Reaped before the exit was recorded: no zombie is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(std::stoi(testing::file_bytes(pid_file))))) << c.how;
  }

  // More waiting programs than the blocking pool has threads (two here), one of them
  // cancelled: work handed to the pool meanwhile runs at once.
  std::vector<std::string> waiting;
  // The programs all write the same pid file, so each start waits until the previous program has
  // printed "waiting", which it does after writing its id. When the loop ends, the file holds the
  // id of the last program, the one cancelled below.
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(start(*m, "import_ev", {{"gpx_file", "wait"}}));
    wait_for(*m, waiting.back(), [](const JobRecord& r) {
      return std::ranges::any_of(r.logs, [](auto& e) { return e.message == "waiting"; });
    });
  }
  const pid_t cancelled_pid = std::stoi(testing::file_bytes(pid_file));
  ASSERT_TRUE(m->cancel_job(waiting.back(), "PROCEED").success);
  std::promise<void> ran;
  // If each waiting program held a pool thread, both threads would be taken and this task would
  // stay queued until the release file appears, well past the two seconds allowed.
  boost::asio::post(runtime_.blocking_pool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

  dir_.write("release", "");
  // Stops before the last job: that one was cancelled, so it keeps its status although its program
  // also ends with code 0.
  for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
    EXPECT_EQ(wait_for(*m, waiting[i], [](const JobRecord& r) { return r.finished(); }).status, "succeeded");
  }
  EXPECT_TRUE(reaped(cancelled_pid));
  EXPECT_EQ(m->get_job(waiting.back())->status, "cancelled");
}

// The child gets standard input, output and error only, no blocked signals, and the
// default action of SIGPIPE, which the service itself ignores.
TEST_F(AdminJobs, ChildInheritsNoDescriptorsOrSignalState) {
  struct sigaction ignore {
  }, previous_pipe{};
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child has the
  // default action only if the spawning code restores it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The mask is set before the local runtime is created, as a new thread copies the mask of its
  // creator. The fixture's runtime already has its threads, so it could not show whether a blocked
  // signal leaks into the child.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  // A descriptor made by dup2 does not carry the close-on-exec flag, so number 77 reaches the
  // child unless the spawning code closes it.
  const int leaked = ::dup2(STDERR_FILENO, 77);  // no close-on-exec
  ASSERT_EQ(leaked, 77);
  {
    runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});  // its threads inherit the mask
    // The signal state is read by the program the shell finally becomes, as it was spawned.
    const std::string lister = script("lister", R"(for f in /proc/$$/fd/*; do echo "fd ${f##*/}"; done
exec grep -E '^Sig(Blk|Ign)' /proc/self/status)");
    auto m = testing::make_manager(AdminOptions{.executor = runtime.executor(),
                                                .data_dir = dir_.path() / "fd",
                                                .env = env_from({{"OSM_IMPORTER_BIN", lister}})});
    // grep prints the two signal lines after the shell has listed its descriptors on the same
    // stream, so when both are recorded the descriptor lines are there as well.
    const JobRecord r = wait_for(*m, start(*m, "import_ev"), [](const JobRecord& r) {
      return r.finished() && std::ranges::count_if(r.logs, [](auto& e) { return e.message.starts_with("Sig"); }) == 2;
    });
    std::set<std::string> fds;
    std::string blocked, ignored;
    for (const auto& e : r.logs) {
      if (e.message.starts_with("fd ")) fds.insert(e.message.substr(3));
      if (e.message.starts_with("SigBlk:")) blocked = e.message;
      if (e.message.starts_with("SigIgn:")) ignored = e.message;
    }
    // Descriptors other than 77 and the standard three are not judged, since the shell may open
    // some itself, for instance to read its script.
    EXPECT_FALSE(fds.contains("77"));
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    ASSERT_FALSE(ignored.empty());
    // Dropping the seven characters of "SigIgn:" leaves a tab and the hexadecimal mask; stoull
    // skips the tab.
    const unsigned long long ignored_mask = std::stoull(ignored.substr(7), nullptr, 16);
    // Signal n is bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12 or 0x1000. Other
    // ignored signals do not matter here.
    EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  }
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
}

TEST_F(AdminJobs, CancelStopsFollowingTheJobButTheProgramRunsToItsEnd) {
  const fs::path pid_file = dir_.path() / "pid";
  // With exec the sleep takes over the shell's process, so the id in the file remains that of the
  // job's program. "started" is printed after the id is written, so the file is complete once that
  // line is logged.
  const std::string sleeper = script("sleeper", "echo $$ > " + pid_file.string() + "; echo started; exec sleep 30");
  auto m = manager({{"OSM_IMPORTER_BIN", sleeper}});
  const std::string id = start(*m, "import_ev");
  wait_for(*m, id, [](const JobRecord& r) {
    return std::ranges::any_of(r.logs, [](auto& e) { return e.message == "started"; });
  });
  const pid_t pid = std::stoi(testing::file_bytes(pid_file));

  EXPECT_EQ(m->cancel_job(id, "proceed").message, "Confirm token required: PROCEED");
  auto cancelled = m->cancel_job(id, "PROCEED");
  EXPECT_TRUE(cancelled.success);
  EXPECT_EQ(cancelled.message, "Job cancelled");
  // The first cancel already ended the job as far as the manager is concerned, so a second one is
  // refused even though the program is still running.
  auto again = m->cancel_job(id, "PROCEED");
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "Job not running or not found");
  auto r = *m->get_job(id);
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_GT(r.finished_at, 0u);
  EXPECT_EQ(r.logs.back().level, "warn");
  EXPECT_EQ(r.logs.back().message, "Job cancelled by operator");

  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the program was stopped";
  ::kill(pid, SIGKILL);
  // The runner still reaps it: no zombie stays behind.
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(proc));
  // Reaping may come shortly before any change to the record, so the test leaves a little time in
  // which a wrongly recorded exit would show.
  std::this_thread::sleep_for(20ms);
  r = *m->get_job(id);
  EXPECT_EQ(r.status, "cancelled");  // the exit is never recorded
  EXPECT_EQ(r.exit_code, -1);

  // A finished job cannot be cancelled.
  auto done = manager({{"OSM_IMPORTER_BIN", script("quick", "exit 0")}});
  const std::string quick = start(*done, "import_ev");
  finished_with(*done, quick, "Job finished successfully");
  EXPECT_EQ(done->cancel_job(quick, "PROCEED").message, "Job not running or not found");
}

TEST_F(AdminJobs, StartGetAndList) {
  auto m = manager({{"OSM_IMPORTER_BIN", "/nonexistent"}});
  // The token is checked before the parameters: this start has no file either, but the refusal
  // names the token. import_ev needs no token, as the starts below show.
  EXPECT_EQ(m->start_job("import_osm", "x", {}, "").message, "Confirm token required: use PROCEED");
  EXPECT_EQ(m->start_job("reboot", "x", {}, "PROCEED").message, "Unsupported job type 'reboot'");
  // Parameters are not checked at the start: the job is accepted and then fails when its command
  // is built. An empty requester is stored as "unknown", but a single space is kept.
  auto first = m->start_job("import_ev", "", {}, "");
  auto second = m->start_job("import_ev", " ", {}, "");
  ASSERT_TRUE(first.accepted && second.accepted);
  EXPECT_EQ(first.message, "Job accepted");
  EXPECT_TRUE(first.job_id.starts_with("job-") && first.job_id.ends_with("-1"))
      << first.job_id;  // refusals took no number
  EXPECT_TRUE(second.job_id.ends_with("-2")) << second.job_id;
  EXPECT_EQ(m->get_job(first.job_id)->requested_by, "unknown");
  EXPECT_EQ(m->get_job(second.job_id)->requested_by, " ");
  const JobRecord failed = finished_with(*m, first.job_id, "Missing required parameter 'gpx_file'");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(m->get_job("nope"), std::nullopt);

  // A limit of 0 does not mean an empty list; both jobs are returned.
  auto listed = m->list_jobs(0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].job_id, second.job_id);  // newest first
  EXPECT_EQ(listed[1].job_id, first.job_id);
  EXPECT_EQ(listed[1].requested_by, "unknown");
  EXPECT_EQ(m->list_jobs(1).size(), 1u);
}

// Takes the shared pointer by value, so the coroutine's own frame keeps the manager alive until
// the start has returned.
boost::asio::awaitable<StartJobOutcome> start_import_ev(std::shared_ptr<AdminManager> m) {
  co_return m->start_job("import_ev", "", {}, "");
}

// Started on a thread of the executor, a runner may run at once and end before the start
// returns: it must find its handle and leave nothing behind.
TEST_F(AdminJobs, AJobStartedOnTheExecutorThatEndsAtOnce) {
  auto m = manager();
  auto started = boost::asio::co_spawn(runtime_.executor(), start_import_ev(m), boost::asio::use_future);
  // The bounded wait turns a deadlock between the start and its runner into a failed test instead
  // of a hang.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  const StartJobOutcome outcome = started.get();
  ASSERT_TRUE(outcome.accepted);
  finished_with(*m, outcome.job_id, "Missing required parameter 'gpx_file'");
  // The refusal shows that the ended job is no longer held as running.
  EXPECT_EQ(m->cancel_job(outcome.job_id, "PROCEED").message, "Job not running or not found");
}

TEST_F(AdminJobs, FinishedRecordsAreCappedAndListingsLimited) {
  auto m = manager();
  std::vector<std::string> ids;
  // Without a gpx_file no program is spawned, so a thousand jobs cost little.
  for (int i = 0; i < 1005; ++i) ids.push_back(start(*m, "import_ev", {}));  // each fails at once
  // The oldest finished records are forgotten once all have finished (in about start order).
  auto forgotten = [&] {
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!m->get_job(ids[i])) gone.push_back(i);
    }
    return gone;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (forgotten().size() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto gone = forgotten();
  // 1005 jobs against 1000 kept records leave exactly five forgotten ones.
  ASSERT_EQ(gone.size(), 5u);
  // Jobs finish on two worker threads, so the first to finish need not be exactly numbers 0 to 4;
  // the test asks only that they are among the first fifty.
  EXPECT_LT(gone.back(), 50u);
  EXPECT_EQ(m->list_jobs(5000).size(), 1000u);
  // A negative limit falls back to 100 entries, still taken from the newest end.
  EXPECT_EQ(m->list_jobs(-5).size(), 100u);
  EXPECT_EQ(m->list_jobs(-5).front().job_id, ids.back());
}

TEST_F(AdminJobs, ConcurrentStartsGetDistinctSequences) {
  auto m = manager();
  // Each thread appends to its own inner vector and the outer one is never resized, so the threads
  // need no lock.
  std::vector<std::vector<std::string>> started(4);
  {
    // The jthreads join when this scope closes, so the ids are read below only after the last
    // thread has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          started[t].push_back(m->start_job("import_ev", "t", {}, "").job_id);
          m->list_jobs(10);
          // The result is not checked, because the job may already have failed by itself. The
          // listing and the cancel are there to run against the other threads' starts.
          m->cancel_job(started[t].back(), "PROCEED");
        }
      });
    }
  }
  std::set<std::string> sequences;
  for (const auto& ids : started) {
    // The sequence number is the part after the last '-' of the id.
    for (const auto& id : ids) sequences.insert(id.substr(id.rfind('-') + 1));
  }
  // Four threads with 50 starts each give 200 ids. A number handed out twice would make the set
  // smaller, and finding both 1 and 200 ties the range to the number of starts.
  EXPECT_EQ(sequences.size(), 200u);
  EXPECT_TRUE(sequences.contains("1") && sequences.contains("200"));
}

}  // namespace
}  // namespace vantrel::admin
