#pragma once
// The reports of one gpsd connection turned into fixes.
//
// gpsd speaks one JSON object per line. Position reports ("TPV") become fixes;
// sky reports ("SKY") only update what this connection falls back on when a
// position report lacks a satellite count or an accuracy estimate. Everything
// else, including lines that are not JSON, is skipped without a word: gpsd
// sends many report classes this service has no use for.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vehicle/gps_store.hpp"

namespace vantrel::vehicle {

class GpsdReports {
public:
  // The fix of a position report, stamped `now_ms`; none for any other line.
  // A position report without a fix gives a fix with `valid` false: the store
  // takes it all the same.
  std::optional<GpsFix> read_line(std::string_view line, std::int64_t now_ms);

private:
  // From the connection's last sky report; start values for a new connection.
  std::int32_t sky_satellites_used_ = 0;
  float fallback_accuracy_m_ = 5.0f;
};

}  // namespace vantrel::vehicle
