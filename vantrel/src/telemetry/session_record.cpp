/*
 * Converts between a SessionRecord and its 96 bytes in a recording, and trims a file that ends in
 * part of a record. encode_record() and decode_record() are mirror images: each offset appears in
 * both with the same type, so a layout change has to be made in both. SessionSummaryBuilder reads
 * some of these offsets directly and depends on them too.
 */
#include "telemetry/session_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vantrel/common/bytes.hpp"

namespace vantrel::telemetry {
namespace {

// The width written is that of the member passed in, so changing a member from float to double
// would overwrite the field after it. The copy through memcpy also allows unaligned offsets.
template <class T>
void put(RecordBytes& out, std::size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);  // little-endian host (common/bytes.hpp)
}

}  // namespace

RecordBytes encode_record(const SessionRecord& r) {
  RecordBytes out{};
  put(out, 0, r.timestamp_ms);
  put(out, 8, r.lat);
  put(out, 16, r.lon);
  put(out, 24, r.gps_alt_m);
  put(out, 28, r.gps_speed_kmh);
  put(out, 32, r.gps_track_deg);
  put(out, 36, r.speed_kmh);
  put(out, 40, r.soc_percent);
  put(out, 44, r.fast_value_1);
  put(out, 48, r.pack_voltage_v);
  put(out, 52, r.pack_current_a);
  put(out, 56, r.power_kw);
  // Eight bytes from 60 to 67, which is why the next offset is 68.
  put(out, 60, r.odometer_km);
  put(out, 68, r.fast_value_3);
  put(out, 72, r.slow_value_5);
  put(out, 76, r.grade_percent);
  put(out, 80, r.wh_per_km);
  put(out, 84, r.avg_wh_per_km);
  put(out, 88, r.accel_mps2);
  out[92] = r.flags;
  out[93] = r.reserved_93;
  out[94] = r.vehicle_flags;
  out[95] = r.reserved_95;
  return out;
}

// Needs a descriptor open for writing. A file of 250 bytes is cut to 192. Failures are ignored,
// and anything but a regular file is left alone.
void cut_to_whole_records(int fd) {
  struct stat info {};
  const auto record_size = static_cast<off_t>(kRecordSize);
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size % record_size != 0) {
    (void)::ftruncate(fd, info.st_size - info.st_size % record_size);
  }
}

// The type given to each read must be the member's type in SessionRecord, since it sets how many
// bytes are taken.
SessionRecord decode_record(const std::uint8_t* b) {
  using common::read_le;
  SessionRecord r;
  r.timestamp_ms = read_le<std::int64_t>(b + 0);
  r.lat = read_le<double>(b + 8);
  r.lon = read_le<double>(b + 16);
  r.gps_alt_m = read_le<float>(b + 24);
  r.gps_speed_kmh = read_le<float>(b + 28);
  r.gps_track_deg = read_le<float>(b + 32);
  r.speed_kmh = read_le<float>(b + 36);
  r.soc_percent = read_le<float>(b + 40);
  r.fast_value_1 = read_le<float>(b + 44);
  r.pack_voltage_v = read_le<float>(b + 48);
  r.pack_current_a = read_le<float>(b + 52);
  r.power_kw = read_le<float>(b + 56);
  r.odometer_km = read_le<double>(b + 60);
  r.fast_value_3 = read_le<float>(b + 68);
  r.slow_value_5 = read_le<float>(b + 72);
  r.grade_percent = read_le<float>(b + 76);
  r.wh_per_km = read_le<float>(b + 80);
  r.avg_wh_per_km = read_le<float>(b + 84);
  r.accel_mps2 = read_le<float>(b + 88);
  r.flags = b[92];
  r.reserved_93 = b[93];
  r.vehicle_flags = b[94];
  r.reserved_95 = b[95];
  return r;
}

}  // namespace vantrel::telemetry
