// gpsd reports turned into fixes, the reader's settings and its reconnect waits.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vehicle/gpsd_reader.hpp"
#include "vehicle/gpsd_reports.hpp"

namespace vantrel::vehicle {
namespace {

// Checks line parsing, environment settings and the reconnect delay by direct calls, with no
// network or runtime. A GpsdReports object takes one line at a time together with the current
// time, and returns a fix for a position report and nothing for other lines. Sky reports leave
// their hdop and satellite count in the object for later position reports, so the order of lines
// matters and unrelated cases need separate objects. The settings tests change variables of the
// whole process, which EnvVar clears before and after.
constexpr std::int64_t kNow = 1'700'000'000'123;

const char* const kSky3Of5Hdop09 =
    R"({"class":"SKY","hdop":0.9,"satellites":[{"used":true},{"used":true},{"used":true},{"used":false},{"used":false}]})";

TEST(GpsdReports, PositionReportAfterSkyReport) {
  GpsdReports reports;
  // A sky report yields no fix by itself, but its values are remembered for the next line.
  EXPECT_EQ(reports.read_line(kSky3Of5Hdop09, kNow), std::nullopt);
  const auto fix =
      reports.read_line(R"({"class":"TPV","mode":3,"lat":47.0,"lon":8.0,"alt":500,"speed":10,"track":90})", kNow);
  ASSERT_TRUE(fix);
  // The speed arrives in metres per second: 10 times 3.6 is 36 km/h. The accuracy is hdop times 5,
  // so 0.9 gives 4.5 m, and three of the five satellites are marked as used.
  EXPECT_EQ(*fix, (GpsFix{.lat = 47.0,
                          .lon = 8.0,
                          .timestamp_ms = kNow,
                          .alt_m = 500.0f,
                          .speed_kmh = 36.0f,
                          .track_deg = 90.0f,
                          .accuracy_m = 4.5f,
                          .satellites_used = 3,
                          .valid = true}));
}

struct ReportCase {
  const char* name;
  std::vector<std::string> lines;  // on one fresh connection; the last must be a position report
  GpsFix expected;                 // timestamp_ms is always kNow
};

TEST(GpsdReports, PositionReportMembers) {
  // The result without a sky report or error estimates: the accuracy falls back to 5 m and the
  // satellite count keeps its default.
  const GpsFix at_47_8{.lat = 47, .lon = 8, .timestamp_ms = kNow, .accuracy_m = 5, .valid = true};
  // Changes a copy, so a row states just its difference from the base fix and cannot affect
  // another row.
  auto with = [&](auto change) {
    GpsFix f = at_47_8;
    change(f);
    return f;
  };
  // Accuracy is the larger of epx and epy, or the one that is given. Without them it is hdop times
  // 5 but at least 1 m, so 0.1 gives 1 and not 0.5. A fix is valid if mode is an integer of 2 or
  // more and both coordinates are numbers. The satellite count must be an integer within signed 64
  // bits and is then cut to 32 bits: 4294967301 is 2^32 + 5 and becomes 5.
  const std::vector<ReportCase> cases = {
      {"plain, surrounded by white space", {" \t{\"class\":\"TPV\",\"mode\":2,\"lat\":47,\"lon\":8}\r\n"}, at_47_8},
      {"both errors: the larger",
       {R"({"class":"TPV","mode":3,"lat":47,"lon":8,"epx":4,"epy":7})"},
       with([](GpsFix& f) { f.accuracy_m = 7; })},
      {"only epy", {R"({"class":"TPV","mode":3,"lat":47,"lon":8,"epy":7})"}, with([](GpsFix& f) { f.accuracy_m = 7; })},
      {"only epx", {R"({"class":"TPV","mode":3,"lat":47,"lon":8,"epx":2.5})"},
       with([](GpsFix& f) { f.accuracy_m = 2.5; })},
      {"hdop 0.1 gives at least 1 m",
       {R"({"class":"SKY","hdop":0.1})", R"({"class":"TPV","mode":3,"lat":47,"lon":8})"},
       with([](GpsFix& f) { f.accuracy_m = 1; })},
      {"hdop that is not a number keeps the fallback",
       {R"({"class":"SKY","hdop":"0.1"})", R"({"class":"TPV","mode":3,"lat":47,"lon":8})"}, at_47_8},
      {"no fix keeps the coordinates", {R"({"class":"TPV","mode":1,"lat":47,"lon":8})"},
       with([](GpsFix& f) { f.valid = false; })},
      {"no lon", {R"({"class":"TPV","mode":3,"lat":47})"}, with([](GpsFix& f) { f.lon = 0, f.valid = false; })},
      {"lon not a number", {R"({"class":"TPV","mode":3,"lat":47,"lon":"8"})"},
       with([](GpsFix& f) { f.lon = 0, f.valid = false; })},
      {"mode as a fraction", {R"({"class":"TPV","mode":3.0,"lat":47,"lon":8})"},
       with([](GpsFix& f) { f.valid = false; })},
      {"negative mode", {R"({"class":"TPV","mode":-3,"lat":47,"lon":8})"}, with([](GpsFix& f) { f.valid = false; })},
      {"no mode", {R"({"class":"TPV","lat":47,"lon":8})"}, with([](GpsFix& f) { f.valid = false; })},
      {"negative speed kept", {R"({"class":"TPV","mode":3,"lat":47,"lon":8,"speed":-1})"},
       with([](GpsFix& f) { f.speed_kmh = -3.6f; })},
      {"satellites_used given", {kSky3Of5Hdop09, R"({"class":"TPV","mode":3,"lat":47,"lon":8,"satellites_used":7})"},
       with([](GpsFix& f) { f.satellites_used = 7, f.accuracy_m = 4.5; })},
      {"satellites_used as a fraction: the sky count",
       {kSky3Of5Hdop09, R"({"class":"TPV","mode":3,"lat":47,"lon":8,"satellites_used":7.5})"},
       with([](GpsFix& f) { f.satellites_used = 3, f.accuracy_m = 4.5; })},
      {"satellites_used above the signed 64-bit range: the sky count",
       {kSky3Of5Hdop09, R"({"class":"TPV","mode":3,"lat":47,"lon":8,"satellites_used":9223372036854775808})"},
       with([](GpsFix& f) { f.satellites_used = 3, f.accuracy_m = 4.5; })},
      {"satellites_used wraps to 32 bits",
       {R"({"class":"TPV","mode":3,"lat":47,"lon":8,"satellites_used":4294967301})"},
       with([](GpsFix& f) { f.satellites_used = 5; })},
      {"sky count needs used to be true, not truthy",
       {R"({"class":"SKY","satellites":[{"used":true},{"used":"true"},{"used":1},{},5]})",
        R"({"class":"TPV","mode":3,"lat":47,"lon":8})"},
       with([](GpsFix& f) { f.satellites_used = 1; })},
      {"sky report without a list keeps the count",
       {kSky3Of5Hdop09, R"({"class":"SKY","satellites":{"used":true}})", R"({"class":"TPV","mode":3,"lat":47,"lon":8})"},
       with([](GpsFix& f) { f.satellites_used = 3, f.accuracy_m = 4.5; })},
      {"other lines change nothing",
       {"", "   ", "not json", "{\"class\":\"TPV\"", R"({"class":"VERSION","release":"3.22"})", R"({"class":5})",
        R"(["TPV"])", R"({"class":"tpv","mode":3})", R"({"class":"TPV","mode":2,"lat":47,"lon":8})"},
       at_47_8},
  };
  for (const ReportCase& c : cases) {
    // A new object for each case, or the hdop and satellite count of one row would leak into the
    // next.
    GpsdReports reports;
    std::optional<GpsFix> last;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      last = reports.read_line(c.lines[i], kNow);
      // Lines before the last must not produce a fix, which also proves that the fix compared
      // below came from the last line.
      if (i + 1 < c.lines.size()) {
        EXPECT_EQ(last, std::nullopt) << c.name << ", line " << i;
      }
    }
    // Stops the whole test if there is no fix, since the next line dereferences it.
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(*last, c.expected) << c.name;
  }
}

// Clears the variable at both ends of a test, so a value from the surrounding environment cannot
// decide the result. An earlier value is not put back. The name is kept as a pointer and must
// outlive the object, as string literals do.
class EnvVar {
public:
  explicit EnvVar(const char* name) : name_(name) { ::unsetenv(name_); }
  ~EnvVar() { ::unsetenv(name_); }
  // The last argument allows overwriting. Without it, the second and later values of a loop would
  // be ignored.
  void set(const char* value) const { ::setenv(name_, value, 1); }

private:
  const char* name_;
};

TEST(GpsdReaderSettings, IdleTimeoutIsParsedStrictlyAndClamped) {
  EnvVar var("GPSD_READ_TIMEOUT_SECS");
  EXPECT_EQ(gpsd_read_idle_timeout(), std::chrono::seconds(30)) << "unset";
  // A readable number is clamped to 5 to 300 seconds, so 2 gives 5 and 1000 gives 300. Text that
  // does not parse gives the default of 30 instead of a bound: -1 is not raised to 5, and the
  // twenty-digit number, too large for 64 bits, is not lowered to 300.
  const struct {
    const char* value;
    int secs;
  } cases[] = {{"45", 45},   {"+45", 45}, {"2", 5},     {"0", 5},          {"1000", 300}, {"300", 300},
               {"-1", 30},   {"abc", 30}, {"", 30},     {" 45", 30},       {"45 ", 30},   {"4.5", 30},
               {"++45", 30}, {"+", 30},   {"0x10", 30}, {"99999999999999999999", 30},    {"4\xff", 30}};
  // The loop works because the function reads the environment again on each call.
  for (const auto& c : cases) {
    var.set(c.value);
    EXPECT_EQ(gpsd_read_idle_timeout(), std::chrono::seconds(c.secs)) << '"' << c.value << '"';
  }
}

TEST(GpsdReaderSettings, HostIsUsedAsGiven) {
  EnvVar var("GPSD_HOST");
  EXPECT_EQ(gps_store_host(), "127.0.0.1:2947");
  var.set(" gps.local:3000 ");
  // The blanks are kept. Trimming is not part of this setting.
  EXPECT_EQ(gps_store_host(), " gps.local:3000 ");
  var.set("");
  EXPECT_EQ(gps_store_host(), "");
  var.set("gps\xff:1");
  // Bytes that are not valid UTF-8 count as no setting, so the default address is used.
  EXPECT_EQ(gps_store_host(), "127.0.0.1:2947");
}

TEST(GpsdReaderSettings, BackoffDoublesToItsCapAndResets) {
  using std::chrono::seconds;
  ReconnectBackoff backoff(seconds(1), seconds(30));
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    // The delay is read before it grows, so the first wait is the initial one. After 16 the
    // doubled value would be 32, which the cap turns into 30.
    waits.push_back(std::chrono::duration_cast<seconds>(backoff.delay()).count());
    backoff.grow();
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  backoff.reset();
  EXPECT_EQ(backoff.delay(), seconds(1));
  // Growth after a reset starts from the first delay again, not from where it had stopped.
  backoff.grow();
  EXPECT_EQ(backoff.delay(), seconds(2));
}

}  // namespace
}  // namespace vantrel::vehicle
