#pragma once
// A recording cut off before its stop (the power went, the process was killed)
// has a file but no index entry. Its entry is rebuilt from the file, as a stop
// would have made it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "telemetry/session_index.hpp"

namespace vantrel::telemetry {

// Blocking. The entry of the recording `file` of session `session_id`:
//  - the start is the second the id names; the end the time of the last whole
//    record (the start when there is none);
//  - the sample count, distance and average consumption come from the whole
//    records, counted as the logger counts them while it records;
//  - the label is what the recorder gives a session of its kind: "Charging"
//    (a charging session) when every record shows the car charging, "Auto" when
//    every record shows it ready to drive and not charging; otherwise (no
//    record, no vehicle data, a mix) the kind cannot be known: an unlabelled
//    driving session.
// A part of a record at the end (a write cut short) is cut off the file first.
// None when the id names no second or the file cannot be read.
std::optional<SessionMeta> recover_session(const std::filesystem::path& file, std::string_view session_id);

}  // namespace vantrel::telemetry
