/*
 * Rebuilds the index entry of a recording from its name and its records. The file is first cut to
 * whole records, then read in chunks, and each record goes through the same accounting as live
 * recording. Two running conditions over all records decide the label at the end.
 */
#include "telemetry/session_recovery.hpp"

#include <fcntl.h>

#include <string>

#include "telemetry/active_session.hpp"
#include "telemetry/record_chunks.hpp"
#include "telemetry/session_record.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace vantrel::telemetry {

std::optional<SessionMeta> recover_session(const std::filesystem::path& file, std::string_view session_id) {
  const std::optional<std::int64_t> start_ms = session_id_start_ms(session_id);
  if (!start_ms) return std::nullopt;
  // Write access is for the truncation, and O_NONBLOCK keeps the open from waiting on a FIFO. A
  // failed open is tolerated, since RecordChunks leaves out a partial tail anyway.
  if (common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd) {
    cut_to_whole_records(fd.get());
  }
  auto chunks = RecordChunks::open(file);
  if (!chunks) return std::nullopt;

  ActiveSession session;
  session.meta.session_id = std::string(session_id);
  session.meta.start_unix_ms = *start_ms;
  session.meta.end_unix_ms = *start_ms;
  bool all_charging = true;
  bool all_ready_to_drive = true;
  for (;;) {
    auto chunk = chunks->next();
    // A read error drops the whole entry, so no entry is made from part of the records.
    if (!chunk) return std::nullopt;
    if (chunk->empty()) break;
    for (std::size_t at = 0; at < chunk->size(); at += kRecordSize) {
      const SessionRecord record = decode_record(chunk->data() + at);
      account_record(session, record);
      // Overwritten by each record, so the last one gives the end.
      session.meta.end_unix_ms = record.timestamp_ms;
      const bool vehicle = (record.flags & kFlagVehicle) != 0;
      const bool charging = (record.flags & kFlagCharging) != 0;
      // A record without vehicle data clears both conditions, and one of each kind clears both as
      // well.
      all_charging = all_charging && vehicle && charging;
      all_ready_to_drive =
          all_ready_to_drive && vehicle && !charging && (record.vehicle_flags & kVehicleFlagDriveReady) != 0;
    }
  }
  session.set_average_consumption();
  SessionMeta meta = std::move(session.meta);
  // Both conditions are still true when there were no records, so the count has to be checked too.
  if (meta.sample_count > 0 && all_charging) {
    meta.label = "Charging";
    meta.is_charging_session = true;
  } else if (meta.sample_count > 0 && all_ready_to_drive) {
    meta.label = "Auto";
  }
  return meta;
}

}  // namespace vantrel::telemetry
