#pragma once
// One record of a recording file: 96 bytes, packed, little-endian, written every
// 100 ms while a session is active. Files are records back to back with no header;
// a reader takes the whole records and ignores a shorter tail.
//
//  offset  type  content                     offset  type  content
//     0    i64   Unix ms of the tick            60    f64   odometer km (unaligned)
//     8    f64   fix latitude                   68    f32   fast_value_3
//    16    f64   fix longitude                  72    f32   slow_value_5
//    24    f32   fix altitude m                 76    f32   road grade %
//    28    f32   fix speed km/h                 80    f32   consumption of the tick, Wh/km
//    32    f32   fix track degrees              84    f32   mean consumption, Wh/km
//    36    f32   vehicle speed km/h             88    f32   acceleration m/s²
//    40    f32   state of charge %              92    u8    flags (kFlag*)
//    44    f32   fast_value_1                   93    u8    0
//    48    f32   pack voltage V                 94    u8    vehicle flags (kVehicleFlag*)
//    52    f32   pack current A                 95    u8    0
//    56    f32   power kW

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel::telemetry {

inline constexpr std::size_t kRecordSize = 96;

// Byte 92.
inline constexpr std::uint8_t kFlagNewFix = 1 << 0;
inline constexpr std::uint8_t kFlagVehicle = 1 << 1;
inline constexpr std::uint8_t kFlagCharging = 1 << 2;
// Byte 94.
inline constexpr std::uint8_t kVehicleFlagDriveReady = 1 << 0;
inline constexpr std::uint8_t kVehicleFlagSlow1 = 1 << 1;
inline constexpr std::uint8_t kVehicleFlagSlow2 = 1 << 2;
inline constexpr std::uint8_t kVehicleFlagSlow3 = 1 << 3;
inline constexpr std::uint8_t kVehicleFlagSlow4 = 1 << 4;

// The defaults are what a record holds for a missing vehicle and fix.
struct SessionRecord {
  std::int64_t timestamp_ms = 0;
  double lat = 0.0;
  double lon = 0.0;
  float gps_alt_m = 0.0f;
  float gps_speed_kmh = 0.0f;
  float gps_track_deg = 0.0f;
  float speed_kmh = 0.0f;
  float soc_percent = 0.0f;
  float fast_value_1 = -1.0f;
  float pack_voltage_v = -1.0f;
  float pack_current_a = -999.0f;
  float power_kw = 0.0f;
  double odometer_km = -1.0;
  float fast_value_3 = 0.0f;
  float slow_value_5 = -1000.0f;
  float grade_percent = 0.0f;
  float wh_per_km = 0.0f;
  float avg_wh_per_km = 0.0f;
  float accel_mps2 = 0.0f;
  std::uint8_t flags = 0;
  std::uint8_t reserved_93 = 0;
  std::uint8_t vehicle_flags = 0;
  std::uint8_t reserved_95 = 0;

  bool operator==(const SessionRecord&) const = default;
};

using RecordBytes = std::array<std::uint8_t, kRecordSize>;

RecordBytes encode_record(const SessionRecord& record);

// Cuts the recording open as `fd` back to its last whole record, so that a record
// written after a short write, or read after one, is not shifted.
void cut_to_whole_records(int fd);
// `bytes` points at kRecordSize bytes.
SessionRecord decode_record(const std::uint8_t* bytes);

}  // namespace vantrel::telemetry
