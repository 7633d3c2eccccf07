// The files of the telemetry directory: the 96-byte record, the index and the
// setting as written and read, session ids, and the summary of a recording.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "telemetry/record_chunks.hpp"
#include "telemetry/session_index.hpp"
#include "telemetry/session_record.hpp"
#include "telemetry/session_summary.hpp"

namespace vantrel::telemetry {
namespace {

// Pins down the stored formats by exact bytes and text, then the figures worked out from them.
// Records are built as structs, encoded, and either read back at fixed offsets or strung together
// into the text of a recording, which goes to summarize_records directly or through a scratch file
// to compute_summary_stats. Index and setting texts go through their format and parse functions,
// with broken texts expected to give no value. The tests share no state; the last one forks, so
// that its memory limit stays in the child.
template <class T>
T at(const RecordBytes& bytes, std::size_t offset) {
  T value;
  // Copied rather than read through a cast pointer: the double at offset 60 is not on an 8-byte
  // boundary, and such a read would be undefined behaviour.
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The length is passed along because an encoded record is full of zero bytes, at which a plain C
// string would end.
std::string text_of(const SessionRecord& record) {
  const RecordBytes bytes = encode_record(record);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(SessionRecordTest, LayoutAndRoundTrip) {
  // What a record holds without a vehicle and a fix.
  const RecordBytes empty = encode_record(SessionRecord{.timestamp_ms = 1'714'550'400'123});
  EXPECT_EQ(at<std::int64_t>(empty, 0), 1'714'550'400'123);
  for (std::size_t offset : {8, 16}) EXPECT_EQ(at<double>(empty, offset), 0.0);
  for (std::size_t offset : {24, 28, 32, 36, 40, 56, 68, 76, 80, 84, 88}) EXPECT_EQ(at<float>(empty, offset), 0.0f);
  // Missing data is not zero everywhere: pack_current_a at 52 holds -999 and odometer_km at 60
  // holds -1, so a reader can tell them from a real 0.
  EXPECT_EQ(at<float>(empty, 44), -1.0f);
  EXPECT_EQ(at<float>(empty, 48), -1.0f);
  EXPECT_EQ(at<float>(empty, 52), -999.0f);
  EXPECT_EQ(at<double>(empty, 60), -1.0);  // unaligned
  EXPECT_EQ(at<float>(empty, 72), -1000.0f);
  for (std::size_t offset : {92, 93, 94, 95}) EXPECT_EQ(empty[offset], 0) << offset;

  // Every field at its own offset, and back.
  const SessionRecord full{.timestamp_ms = -5,
                           .lat = 47.1,
                           .lon = 8.2,
                           .gps_alt_m = 410.5f,
                           .gps_speed_kmh = 51,
                           .gps_track_deg = 270,
                           .speed_kmh = 50,
                           .soc_percent = 80.5f,
                           .fast_value_1 = 3,
                           .pack_voltage_v = 398.25f,
                           .pack_current_a = -12.5f,
                           .power_kw = 15.75f,
                           .odometer_km = 12345.6,
                           .fast_value_3 = 7,
                           .slow_value_5 = 21,
                           .grade_percent = 2.5f,
                           .wh_per_km = 180,
                           .avg_wh_per_km = 175,
                           .accel_mps2 = -0.5f,
                           .flags = 7,
                           .reserved_93 = 0,
                           .vehicle_flags = 0x1F,
                           .reserved_95 = 0};
  // Offsets are checked apart from the round trip, since an encoder and a decoder with the same
  // wrong layout would still agree with each other.
  const RecordBytes bytes = encode_record(full);
  EXPECT_EQ(at<double>(bytes, 8), 47.1);
  EXPECT_EQ(at<float>(bytes, 52), -12.5f);
  EXPECT_EQ(at<double>(bytes, 60), 12345.6);
  EXPECT_EQ(at<float>(bytes, 88), -0.5f);
  EXPECT_EQ(bytes[92], 7);
  EXPECT_EQ(bytes[94], 0x1F);
  EXPECT_EQ(decode_record(bytes.data()), full);
}

// The figures fit together: 60,500 ms at one record per 100 ms make 605 samples.
SessionMeta meta(std::string id, std::string label = "Auto", std::vector<std::string> tags = {}) {
  return SessionMeta{.session_id = std::move(id),
                     .label = std::move(label),
                     .tags = std::move(tags),
                     .start_unix_ms = 1'714'550'400'000,
                     .end_unix_ms = 1'714'550'460'500,
                     .sample_count = 605,
                     .distance_km = 1.25,
                     .avg_wh_per_km = 0.0,
                     .is_charging_session = false};
}

TEST(SessionIndexTest, WritesPrettyTwoSpaceJsonWithTheKeysInOrder) {
  const SessionMeta sessions[] = {meta("20240501T080000", "Auto", {"a", "b"})};
  EXPECT_EQ(format_session_index(sessions),
            "[\n"
            "  {\n"
            "    \"session_id\": \"20240501T080000\",\n"
            "    \"label\": \"Auto\",\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"start_unix_ms\": 1714550400000,\n"
            "    \"end_unix_ms\": 1714550460500,\n"
            "    \"sample_count\": 605,\n"
            "    \"distance_km\": 1.25,\n"
            "    \"avg_wh_per_km\": 0.0,\n"
            "    \"is_charging_session\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(format_session_index({}), "[]");
  // Compares an optional with a vector, so a text that fails to parse fails here too.
  EXPECT_EQ(parse_session_index(format_session_index(sessions)),
            std::vector<SessionMeta>(std::begin(sessions), std::end(sessions)));
}

// JSON has no spelling for infinity or NaN. A zero keeps the member a number, and with it the
// index readable, as a member of the wrong type makes the parser refuse the text.
TEST(SessionIndexTest, NonFiniteStatisticsAreWrittenAsZero) {
  SessionMeta odd = meta("x");
  odd.distance_km = std::numeric_limits<double>::infinity();
  odd.avg_wh_per_km = std::numeric_limits<double>::quiet_NaN();
  const SessionMeta sessions[] = {odd};
  const auto read = parse_session_index(format_session_index(sessions));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].distance_km, 0.0);
  EXPECT_EQ((*read)[0].avg_wh_per_km, 0.0);
}

// `members` goes in before the closing brace and has to bring its own leading comma. The broken
// cases below search this exact text, so a change of spacing here makes find return npos and
// replace throw.
std::string entry(const std::string& members) {
  return R"({"session_id": "A", "label": "L", "tags": ["t"], "start_unix_ms": 1, "end_unix_ms": 2,)"
         R"( "sample_count": 3, "distance_km": 0.5, "avg_wh_per_km": 7, "is_charging_session": true)" +
         members + "}";
}

TEST(SessionIndexTest, ReadsOnlyAValidIndex) {
  // The text gives avg_wh_per_km as 7 and it reads as 7.0: a whole number will do for a
  // floating-point key, whereas 3.0 for the integer key sample_count is refused.
  const SessionMeta expected{.session_id = "A",
                             .label = "L",
                             .tags = {"t"},
                             .start_unix_ms = 1,
                             .end_unix_ms = 2,
                             .sample_count = 3,
                             .distance_km = 0.5,
                             .avg_wh_per_km = 7.0,
                             .is_charging_session = true};
  // The lengths given to replace are those of the text cut out: 17 for "sample_count": 3, 4 for
  // true and 5 for ["t"].
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"valid", "[" + entry("") + "]", true},
      {"blank after the array", "[" + entry("") + "]\n  ", true},
      {"unknown key", "[" + entry(R"(, "x": {"y": 1})") + "]", true},
      {"empty", "[]", true},
      {"text after the array", "[" + entry("") + "] trailing", false},
      {"two arrays", "[][]", false},
      {"an object", entry(""), false},
      {"truncated", ("[" + entry("")).substr(0, 60), false},
      {"nothing", "", false},
      {"label missing",
       R"([{"session_id": "A", "tags": [], "start_unix_ms": 1, "end_unix_ms": 2, "sample_count": 3,)"
       R"( "distance_km": 0.5, "avg_wh_per_km": 7, "is_charging_session": true}])",
       false},
      {"integer key given a fraction",
       "[" + entry("").replace(entry("").find("\"sample_count\": 3"), 17, "\"sample_count\": 3.0") + "]", false},
      {"bool key given a number", "[" + entry("").replace(entry("").find("true"), 4, "1") + "]", false},
      {"tag not a text", "[" + entry("").replace(entry("").find("[\"t\"]"), 5, "[1]") + "]", false},
      {"tags null", "[" + entry("").replace(entry("").find("[\"t\"]"), 5, "null") + "]", false},
  };
  for (const auto& c : cases) {
    const auto read = parse_session_index(c.text);
    EXPECT_EQ(read.has_value(), c.valid) << c.name;
    // The text "[]" is valid but has no first entry to compare.
    if (read && !read->empty()) {
      EXPECT_EQ(read->front(), expected) << c.name;
    }
  }
  // Without tags an entry reads with none.
  const auto untagged = parse_session_index(
      R"([{"session_id": "A", "label": "L", "start_unix_ms": 1, "end_unix_ms": 2, "sample_count": 3,)"
      R"( "distance_km": 0.5, "avg_wh_per_km": 7, "is_charging_session": true}])");
  // Absent tags are accepted, unlike an absent label or tags given as null, which are refused
  // above.
  ASSERT_TRUE(untagged);
  EXPECT_TRUE(untagged->front().tags.empty());
}

TEST(SessionIndexTest, SettingFile) {
  EXPECT_EQ(format_config(true), R"({"auto_record_enabled":true})");
  EXPECT_EQ(format_config(false), R"({"auto_record_enabled":false})");
  EXPECT_EQ(parse_config(R"({"auto_record_enabled":true,"x":1})"), true);
  // An empty optional does not equal false, so this tells a setting that is off from one that
  // could not be read.
  EXPECT_EQ(parse_config(R"({"auto_record_enabled": false})"), false);
  EXPECT_EQ(parse_config("{}"), std::nullopt);
  EXPECT_EQ(parse_config(R"({"auto_record_enabled":1})"), std::nullopt);
  EXPECT_EQ(parse_config(R"({"auto_record_enabled":true} x)"), std::nullopt);
}

TEST(SessionIndexTest, SessionIdsAndTheirSeconds) {
  for (const std::int64_t ms : {1'714'550'400'000LL, 1'714'550'401'999LL, 0LL, -1LL, 253'402'300'799'000LL}) {
    const std::string id = session_id_at(ms);
    // Rounds down to the whole second also before 1970, where division rounds towards zero: -1
    // gives 0 - 1000 = -1000, and 1,714,550,401,999 gives 1,714,550,401,000.
    const std::int64_t second = ms / 1000 * 1000 - (ms % 1000 < 0 ? 1000 : 0);
    EXPECT_EQ(session_id_start_ms(id), second) << id;
  }
  // The id is in UTC and drops the milliseconds, so 999 ms past the second still give 01.
  EXPECT_EQ(session_id_at(1'714'550'401'999), "20240501T080001");
  // Length, separator and calendar are all checked: 30 February, month 13, hour 24, minute 60 and
  // second 60 give no time rather than rolling over into the next unit.
  for (const char* text : {"", "20240501T08000", "20240501T0800000", "20240501t080000", "2024-501T080000",
                           "20240230T080000", "20241301T080000", "20240501T240000", "20240501T086000",
                           "20240501T080060", "notes"}) {
    EXPECT_EQ(session_id_start_ms(text), std::nullopt) << text;
  }
}

TEST(SessionIndexTest, IdsThatCouldLeaveTheDirectory) {
  EXPECT_TRUE(is_safe_session_id("20240501T080000"));
  EXPECT_FALSE(is_safe_session_id("../sessions"));
  // The explicit length of 14 keeps the NUL in the id. A system call would end a path at that NUL,
  // so a suffix added to the id would be lost and the path would name the index itself.
  EXPECT_FALSE(is_safe_session_id(std::string("sessions.json\0", 14)));
}

TEST(SessionSummaryTest, StatisticsOverTheWholeRecords) {
  auto record = [](float soc, float power, float speed) {
    return SessionRecord{.speed_kmh = speed, .soc_percent = soc, .power_kw = power};
  };
  const std::string three = text_of(record(80, 36, 50)) + text_of(record(0, -5, 0)) + text_of(record(79, 0, 70));
  const SessionSummaryStats stats = summarize_records(three);
  // The middle record has a state of charge of 0, which is left out here: the lowest is 79.
  EXPECT_EQ(stats.soc_min, 79);
  EXPECT_EQ(stats.soc_max, 80);
  EXPECT_EQ(stats.soc_first, 80);
  EXPECT_EQ(stats.soc_last, 79);
  // Comes from the 36 kW record alone, at 0.0001 per kW; taking the -5 off would give 0.0031. The
  // timestamps are all 0, so they play no part in it.
  EXPECT_NEAR(stats.energy, 0.0036, 1e-12);
  EXPECT_EQ(stats.max_regen_kw, 5);
  // The standing record is left out: (50 + 70) / 2 = 60, where all three would give 40.
  EXPECT_EQ(stats.avg_speed_kmh, 60);
  EXPECT_EQ(stats.alt_min_m, 0);  // no record has a new fix
  EXPECT_EQ(stats.alt_max_m, 0);

  // Altitudes count only with a new fix and a finite value.
  SessionRecord high = record(0, 0, 0);
  high.flags = kFlagNewFix;
  high.gps_alt_m = 420;
  SessionRecord low = high;
  low.gps_alt_m = -3;
  SessionRecord stale = high;
  stale.flags = 0;
  stale.gps_alt_m = 9000;
  SessionRecord broken = high;
  broken.gps_alt_m = std::numeric_limits<float>::infinity();
  const SessionSummaryStats alt = summarize_records(text_of(high) + text_of(stale) + text_of(low) + text_of(broken));
  EXPECT_EQ(alt.alt_min_m, -3);
  EXPECT_EQ(alt.alt_max_m, 420);
  // With no charge above 0 and no moving record the results are plain zeros, not a leftover start
  // value or a division by zero.
  EXPECT_EQ(alt.soc_min, 0);
  EXPECT_EQ(alt.avg_speed_kmh, 0);
}

TEST(SessionSummaryTest, FilesAndTheirTails) {
  fixtures::ScratchDir dir;
  const SessionRecord charged{.soc_percent = 50};
  const std::string two = text_of(charged) + text_of(charged);
  // Eight bytes after two whole records do not make a third and are passed over.
  const auto with_tail = compute_summary_stats(dir.write("a.tlm", two + std::string(8, '\x7f')));
  ASSERT_TRUE(with_tail);
  EXPECT_EQ(with_tail->soc_first, 50);
  // 50 of 96 bytes hold no whole record: the file still has a summary, made of defaults, while an
  // empty or missing file has none.
  const auto part = compute_summary_stats(dir.write("b.tlm", two.substr(0, 50)));
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, SessionSummaryStats{});
  EXPECT_FALSE(compute_summary_stats(dir.write("c.tlm", "")));
  EXPECT_FALSE(compute_summary_stats(dir.path() / "missing.tlm"));

  // Read a chunk at a time: the same statistics as over the whole file.
  std::string several;
  // Enough records for two chunks and seven more, so that chunk borders fall inside the data and
  // the last chunk is not full.
  for (std::size_t i = 0; i < 2 * kRecordChunkBytes / kRecordSize + 7; ++i) {
    several += text_of({.lat = 47, .gps_alt_m = static_cast<float>(i % 1000), .speed_kmh = static_cast<float>(i % 90),
                        .soc_percent = 90.0f - static_cast<float>(i) / 100, .power_kw = static_cast<float>(i % 50) - 10,
                        .flags = kFlagNewFix});
  }
  several += "tail";
  // The comparison is exact, so reading in chunks has to carry its sums on in file order; sums
  // made per chunk and joined later could round differently.
  EXPECT_EQ(compute_summary_stats(dir.write("d.tlm", several)), summarize_records(several));
}

// The kernel gives VmSize in kB, hence the factor 1024; stoull skips the blanks before the number
// and stops at the unit. Without such a line the result is 0.
std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A recording far longer than the memory the process may still take is
// summarised all the same.
TEST(SessionSummaryTest, ALongRecordingUnderAMemoryLimit) {
  fixtures::ScratchDir dir;
  const std::filesystem::path path = dir.write("long.tlm", text_of({.soc_percent = 50}));
  // 256 MiB hold 2,796,202 whole records and 64 bytes over.
  std::filesystem::resize_file(path, 256u << 20);  // the rest: records of zeros, sparse
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // RLIMIT_AS counts what is mapped already, so the current size is added: 64 MiB stay free, a
    // quarter of the file's length.
    const rlimit limit{.rlim_cur = address_space_bytes() + (64u << 20), .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // The zero records have a charge of 0, which does not count, so soc_last is still the 50 of
    // the first record. Leaving by _exit keeps the child out of the parent's test run and exit
    // handlers.
    const auto stats = compute_summary_stats(path);
    ::_exit(stats && stats->soc_first == 50 && stats->soc_last == 50 && stats->energy == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child exited by itself, so this has to be checked
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "the summary ran out of memory";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantrel::telemetry
