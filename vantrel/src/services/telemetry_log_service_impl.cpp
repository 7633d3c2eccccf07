/*
 * Serves the telemetry recordings held by a shared logger. The free functions do the work as
 * blocking calls, mostly inside logger.read or logger.write, and the coroutines at the end run
 * them on the blocking pool so that locks and file access do not hold up the threads serving
 * calls. Finished sessions sit in state.sessions in order of start, apart from the one that may be
 * active. Most refusals travel in the response as a message with success left false; an unknown id
 * becomes a not-found status only for the summary and the stream.
 */
#include "services/telemetry_log_service_impl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rpc/server_stream.hpp"
#include "runtime/run_blocking.hpp"
#include "telemetry/record_chunks.hpp"
#include "telemetry/session_record.hpp"
#include "telemetry/session_summary.hpp"

namespace vantrel::services {
namespace {

using telemetry::LoggerState;
using telemetry::SessionMeta;
using telemetry::TelemetryLogger;

// Page size for a list request whose max_results is 0 or negative.
constexpr int kDefaultListLimit = 50;
// A start that waits for the next second wakes this far into it.
constexpr std::chrono::milliseconds kPastTheSecond{10};
// The summary of a session whose file gives none: every statistic 0 but this one.
constexpr double kNoSummarySocMax = 100.0;

// Labels and tags go into the index, which every start, stop, relabel and delete
// rewrites whole: they are kept to a size that names a trip, not a document.
constexpr std::size_t kMaxLabelBytes = 256;
// An int, because that is what the size of a protobuf repeated field returns.
constexpr int kMaxTags = 32;
constexpr std::size_t kMaxTagBytes = 64;

// Why a label and tags are refused, or none when they are within the bounds.
std::optional<std::string> oversized_label(const std::string& label,
                                           const google::protobuf::RepeatedPtrField<std::string>& tags) {
  // Counts bytes, not letters: 256 pass and 257 are refused, so a label of two-byte UTF-8 letters
  // may have 128 of them.
  if (label.size() > kMaxLabelBytes) {
    return fmt::format("Label too long: {} bytes (at most {})", label.size(), kMaxLabelBytes);
  }
  // The count is checked before the tags are looked at one by one, so the loop below runs at most
  // 32 times.
  if (tags.size() > kMaxTags) return fmt::format("Too many tags: {} (at most {})", tags.size(), kMaxTags);
  for (const std::string& tag : tags) {
    if (tag.size() > kMaxTagBytes) return fmt::format("Tag too long: {} bytes (at most {})", tag.size(), kMaxTagBytes);
  }
  return std::nullopt;
}

// Copies the strings, since the session's metadata outlives the request they came in.
std::vector<std::string> texts(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

::navigation::TlmSessionInfo meta_to_info(const SessionMeta& meta) {
  ::navigation::TlmSessionInfo info;
  info.set_session_id(meta.session_id);
  info.set_label(meta.label);
  info.mutable_tags()->Assign(meta.tags.begin(), meta.tags.end());
  info.set_start_unix_ms(meta.start_unix_ms);
  info.set_end_unix_ms(meta.end_unix_ms);
  info.set_sample_count(meta.sample_count);
  info.set_distance_km(meta.distance_km);
  info.set_avg_wh_per_km(meta.avg_wh_per_km);
  info.set_is_charging_session(meta.is_charging_session);
  return info;
}

::navigation::TlmRecord record_message(const telemetry::SessionRecord& r) {
  ::navigation::TlmRecord m;
  m.set_timestamp_ms(r.timestamp_ms);
  m.set_latitude(r.lat);
  m.set_longitude(r.lon);
  m.set_gps_altitude_m(r.gps_alt_m);
  m.set_gps_speed_kmh(r.gps_speed_kmh);
  m.set_gps_heading_deg(r.gps_track_deg);
  m.set_speed_kmh(r.speed_kmh);
  m.set_soc_percent(r.soc_percent);
  // Some values change their name on the way out: fast_value_1 goes to vehicle_value_5,
  // fast_value_3 to vehicle_value_9 and slow_value_5 to vehicle_value_44. Match them by these
  // lines, not by their numbers.
  m.set_vehicle_value_5(r.fast_value_1);
  m.set_pack_voltage_v(r.pack_voltage_v);
  m.set_pack_current_a(r.pack_current_a);
  m.set_power_kw(r.power_kw);
  m.set_odometer_km(r.odometer_km);
  m.set_vehicle_value_9(r.fast_value_3);
  m.set_vehicle_value_44(r.slow_value_5);
  m.set_grade_percent(r.grade_percent);
  m.set_wh_per_km(r.wh_per_km);
  m.set_avg_wh_per_km(r.avg_wh_per_km);
  m.set_accel_mps2(r.accel_mps2);
  m.set_flags(r.flags);
  m.set_reserved_21(r.reserved_93);
  m.set_vehicle_flags(r.vehicle_flags);
  return m;
}

// ---- the operations, each a blocking call on the logger ----

// The start of a session by hand; or, when `may_wait` and the current second's
// name is taken by a session started within it, the time until the next second.
std::variant<::navigation::TlmStartSessionResponse, std::chrono::milliseconds> start_recording(
    TelemetryLogger& logger, const ::navigation::TlmStartSessionRequest& request, bool may_wait) {
  // The test for an active session, the test of the second and the start itself share one write
  // call, so two simultaneous starts cannot both find the logger idle.
  return logger.write(
      [&](LoggerState& state) -> std::variant<::navigation::TlmStartSessionResponse, std::chrono::milliseconds> {
        ::navigation::TlmStartSessionResponse response;
        if (state.active) {
          response.set_message("Session already active");
          return response;
        }
        // Returns the wait instead of sleeping here, which would keep the logger locked. With
        // may_wait false the start is attempted at once, and a name still taken is left to
        // start_session_inner to deal with.
        if (may_wait) {
          if (const auto wait = state.time_until_free_second()) return *wait;
        }
        auto started = state.start_session_inner(request.label(), texts(request.tags()), false);
        if (!started) {
          response.set_message(started.error().message());
          return response;
        }
        response.set_success(true);
        response.set_session_id(std::move(*started));
        return response;
      });
}

::navigation::TlmStopSessionResponse stop_recording(TelemetryLogger& logger) {
  return logger.write([](LoggerState& state) {
    ::navigation::TlmStopSessionResponse response;
    // An empty result means that nothing was being recorded; otherwise it holds the text that is
    // passed on as the message.
    auto stopped = state.stop_session();
    if (!stopped) {
      response.set_message("No active session");
      return response;
    }
    response.set_success(true);
    response.set_message(std::move(*stopped));
    return response;
  });
}

::navigation::TlmListSessionsResponse list_finished(const TelemetryLogger& logger,
                                                    const ::navigation::TlmListSessionsRequest& request) {
  return logger.read([&](const LoggerState& state) {
    ::navigation::TlmListSessionsResponse response;
    // There is no upper cap: 0 gives 50 and 5000 stays 5000, though the loop ends with the
    // sessions anyway.
    const std::size_t limit =
        static_cast<std::size_t>(request.max_results() < 1 ? kDefaultListLimit : request.max_results());
    // A negative offset counts as 0; cast directly, it would become a huge skip and give an empty
    // page.
    const std::size_t skip = static_cast<std::size_t>(std::max(request.offset(), 0));
    const std::size_t count = state.sessions.size();
    // With 5 sessions, offset 1 and limit 2, i runs over 1 and 2 and picks indexes 3 and 2.
    // Comparing i - skip with the limit avoids the sum skip + limit, and an offset beyond the end
    // simply gives no sessions.
    for (std::size_t i = skip; i < count && i - skip < limit; ++i) {
      *response.add_sessions() = meta_to_info(state.sessions[count - 1 - i]);  // newest first
    }
    // The number of finished sessions, not of those on this page, so that a client knows how far
    // it can go on.
    response.set_total_count(static_cast<std::int32_t>(count));
    return response;
  });
}

::navigation::TlmDeleteSessionResponse delete_finished(TelemetryLogger& logger, const std::string& session_id) {
  return logger.write([&](LoggerState& state) {
    ::navigation::TlmDeleteSessionResponse response;
    // The id has to match a listed session before a path is made from it, so arbitrary text from a
    // request never reaches the unlink below.
    const SessionMeta* meta = state.find_session(session_id);
    if (meta == nullptr) {
      response.set_message("Session not found");
      return response;
    }
    (void)::unlink(telemetry::session_file_path(state.dir, session_id).c_str());
    // The pointer refers to an element of the vector, so its distance from data() is the index to
    // erase. It must not be used after this line, because erasing shifts or ends the elements from
    // there on. The index is saved afterwards so that it no longer lists the session.
    state.sessions.erase(state.sessions.begin() + (meta - state.sessions.data()));
    (void)state.save_index();
    response.set_success(true);
    return response;
  });
}

::navigation::TlmSetAutoRecordResponse set_auto(TelemetryLogger& logger, bool enabled) {
  logger.write([&](LoggerState& state) { state.set_auto_record(enabled); });
  ::navigation::TlmSetAutoRecordResponse response;
  response.set_success(true);
  return response;
}

::navigation::TlmStorageStatsResponse storage_stats(const TelemetryLogger& logger) {
  return logger.read([](const LoggerState& state) {
    ::navigation::TlmStorageStatsResponse response;
    response.set_session_count(state.sessions.size());
    response.set_total_bytes(telemetry::dir_total_bytes(state.dir));
    // The list is in order of start, so the first entry is the oldest. Calling front() on an empty
    // list is undefined, hence the test, and 0 stands for no sessions.
    response.set_oldest_start_unix_ms(state.sessions.empty() ? 0 : state.sessions.front().start_unix_ms);
    response.set_capacity_bytes(telemetry::kStorageBudgetBytes);
    return response;
  });
}

::navigation::TlmSessionStatusResponse status(const TelemetryLogger& logger) {
  return logger.read([](const LoggerState& state) {
    ::navigation::TlmSessionStatusResponse response;
    response.set_auto_record_enabled(state.auto_record_enabled);
    // Without an active session the fields below keep their protobuf defaults: active is false,
    // texts are empty and numbers are 0.
    if (const auto& active = state.active) {
      response.set_active(true);
      response.set_session_id(active->meta.session_id);
      response.set_label(active->meta.label);
      response.set_start_unix_ms(active->meta.start_unix_ms);
      response.set_sample_count(active->meta.sample_count);
      response.set_distance_km(active->meta.distance_km);
      response.set_is_charging_session(active->meta.is_charging_session);
    }
    return response;
  });
}

// None when no finished session has that id.
std::optional<::navigation::TlmSessionSummaryResponse> summary(const TelemetryLogger& logger,
                                                               const std::string& session_id) {
  // Returns a copy of the metadata, not the pointer, which another call could invalidate once the
  // lock is released.
  auto meta = logger.read([&](const LoggerState& state) -> std::optional<SessionMeta> {
    const SessionMeta* found = state.find_session(session_id);
    return found != nullptr ? std::optional(*found) : std::nullopt;
  });
  if (!meta) return std::nullopt;
  ::navigation::TlmSessionSummaryResponse response;
  *response.mutable_session() = meta_to_info(*meta);
  // Runs outside logger.read, so working through a recording does not keep other calls waiting for
  // the logger.
  const auto stats = telemetry::compute_summary_stats(telemetry::session_file_path(logger.dir(), session_id));
  if (!stats) {
    response.set_soc_max(kNoSummarySocMax);
    return response;
  }
  response.set_soc_min(stats->soc_min);
  response.set_soc_max(stats->soc_max);
  response.set_power_integral(stats->energy);
  response.set_max_regen_kw(stats->max_regen_kw);
  response.set_avg_speed_kmh(stats->avg_speed_kmh);
  response.set_min_altitude_m(stats->alt_min_m);
  response.set_alt_max_m(stats->alt_max_m);
  response.set_soc_first(stats->soc_first);
  response.set_soc_last(stats->soc_last);
  return response;
}

::navigation::TlmUpdateLabelResponse relabel(TelemetryLogger& logger,
                                             const ::navigation::TlmUpdateLabelRequest& request) {
  return logger.write([&](LoggerState& state) {
    ::navigation::TlmUpdateLabelResponse response;
    // The active session is kept apart from the finished ones, so both places are searched, and a
    // match in either counts as success.
    const bool active_matched = state.active && state.active->meta.session_id == request.session_id();
    if (active_matched) {
      state.active->meta.label = request.label();
      state.active->meta.tags = texts(request.tags());
    }
    // The index is rewritten only when a finished session changed; a new label for the active one
    // stays in its metadata in memory for now.
    if (SessionMeta* meta = state.find_session(request.session_id())) {
      meta->label = request.label();
      meta->tags = texts(request.tags());
      (void)state.save_index();
    } else if (!active_matched) {
      response.set_message("Session not found");
      return response;
    }
    response.set_success(true);
    return response;
  });
}

// The recording's path when it names a file, which may be the active session's.
std::optional<std::filesystem::path> stream_file(const TelemetryLogger& logger, const std::string& session_id) {
  // The id is not looked up in the session list here, as the active session must be found too. Its
  // form is therefore checked before it becomes part of a path.
  if (!telemetry::is_safe_session_id(session_id)) return std::nullopt;
  auto path = telemetry::session_file_path(logger.dir(), session_id);
  struct stat info {};
  // A failing stat means there is no file to stream, and the caller turns that into not found.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return path;
}

}  // namespace

rpc::Unary<::navigation::TlmStartSessionResponse> TelemetryLogServiceImpl::start_session(
    ::navigation::TlmStartSessionRequest request, rpc::Metadata) {
  // Checked before the logger is involved, so an oversized label costs no trip to the blocking
  // pool. The reason goes into the message, and success stays false.
  if (auto refused = oversized_label(request.label(), request.tags())) {
    ::navigation::TlmStartSessionResponse response;
    response.set_message(std::move(*refused));
    co_return response;
  }
  // A start in the second of an earlier session waits, once, for the next second
  // (without the logger's lock) and starts then.
  bool may_wait = true;
  // Runs at most twice: the second pass has may_wait false, so start_recording can only return a
  // response.
  for (;;) {
    // The request is captured by reference, which holds because this frame is suspended until the
    // call is done; the logger is kept alive by logger_.
    auto outcome = co_await runtime::run_blocking(blocking_pool_, [logger = logger_.get(), &request, may_wait] {
      return start_recording(*logger, request, may_wait);
    });
    if (auto* response = std::get_if<::navigation::TlmStartSessionResponse>(&outcome)) co_return std::move(*response);
    // A wait of 300 ms sets the timer to 310 ms, just past the change of second. The coroutine is
    // suspended meanwhile and occupies no thread of the blocking pool.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::get<std::chrono::milliseconds>(outcome) + kPastTheSecond);
    co_await timer.async_wait(boost::asio::use_awaitable);
    may_wait = false;
  }
}

rpc::Unary<::navigation::TlmStopSessionResponse> TelemetryLogServiceImpl::stop_session(
    ::navigation::TlmStopSessionRequest, rpc::Metadata) {
  auto response =
      co_await runtime::run_blocking(blocking_pool_, [logger = logger_.get()] { return stop_recording(*logger); });
  co_return response;
}

rpc::Unary<::navigation::TlmListSessionsResponse> TelemetryLogServiceImpl::list_sessions(
    ::navigation::TlmListSessionsRequest request, rpc::Metadata) {
  auto response = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), &request] { return list_finished(*logger, request); });
  co_return response;
}

rpc::Unary<::navigation::TlmDeleteSessionResponse> TelemetryLogServiceImpl::delete_session(
    ::navigation::TlmSessionIdRequest request, rpc::Metadata) {
  // The id is a reference into the request, which lives in this coroutine's frame until the answer
  // is back.
  auto response = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), &id = request.session_id()] { return delete_finished(*logger, id); });
  co_return response;
}

rpc::Unary<::navigation::TlmSetAutoRecordResponse> TelemetryLogServiceImpl::set_auto_record(
    ::navigation::TlmSetAutoRecordRequest request, rpc::Metadata) {
  auto response = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), enabled = request.enabled()] { return set_auto(*logger, enabled); });
  co_return response;
}

rpc::Unary<::navigation::TlmStorageStatsResponse> TelemetryLogServiceImpl::get_storage_stats(
    ::navigation::TlmGetStorageStatsRequest, rpc::Metadata) {
  auto response =
      co_await runtime::run_blocking(blocking_pool_, [logger = logger_.get()] { return storage_stats(*logger); });
  co_return response;
}

rpc::Unary<::navigation::TlmSessionStatusResponse> TelemetryLogServiceImpl::get_session_status(
    ::navigation::TlmGetSessionStatusRequest, rpc::Metadata) {
  auto response = co_await runtime::run_blocking(blocking_pool_, [logger = logger_.get()] { return status(*logger); });
  co_return response;
}

rpc::Unary<::navigation::TlmSessionSummaryResponse> TelemetryLogServiceImpl::get_session_summary(
    ::navigation::TlmSessionIdRequest request, rpc::Metadata) {
  auto response = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), &id = request.session_id()] { return summary(*logger, id); });
  // An empty optional, not a message in the response, marks the unknown id here, so the client
  // sees an error status.
  if (!response) co_return rpc::fail(rpc::Status::not_found("Session not found"));
  co_return std::move(*response);
}

rpc::Streaming<::navigation::TlmRecord> TelemetryLogServiceImpl::stream_session_data(
    ::navigation::TlmSessionIdRequest request, rpc::Metadata) {
  // The file is looked for before a stream exists, so an unknown id gets a not-found status and
  // not a stream that ends without records.
  auto path = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), &id = request.session_id()] { return stream_file(*logger, id); });
  if (!path) co_return rpc::fail(rpc::Status::not_found("Session file not found"));
  // The producer runs after this coroutine and its request are gone. It therefore owns the path
  // and holds a pointer to the pool, which has to outlive the stream.
  co_return rpc::ServerStream<::navigation::TlmRecord>{
      256,
      [path = std::move(*path),
       pool = &blocking_pool_](rpc::StreamSink<::navigation::TlmRecord> sink) -> boost::asio::awaitable<rpc::Status> {
        // The whole records the file held when the stream began, a chunk at a
        // time as the client takes them: a long recording and a slow client hold
        // one chunk and the channel's records, never the file.
        auto chunks = co_await runtime::run_blocking(*pool, [&path] { return telemetry::RecordChunks::open(path); });
        // The file can vanish between the check above and this opening, for instance through a
        // delete; the stream then ends normally with no records.
        if (!chunks) co_return rpc::Status::ok();
        for (;;) {
          // An empty chunk marks the end of the recording, so the loop needs no record count of
          // its own.
          auto chunk = co_await runtime::run_blocking(*pool, [&chunks] { return chunks->next(); });
          if (!chunk || chunk->empty()) co_return rpc::Status::ok();
          // Steps from record to record by their fixed size, which relies on a chunk holding whole
          // records only.
          for (std::size_t at = 0; at < chunk->size(); at += telemetry::kRecordSize) {
            // Waits until the sink has taken the record, so the next chunk is not read ahead of
            // the client. When send returns false the stream stops at once and the rest of the
            // file is left unread.
            if (!co_await sink.send(record_message(telemetry::decode_record(chunk->data() + at)))) {
              co_return rpc::Status::ok();
            }
          }
        }
      }};
}

rpc::Unary<::navigation::TlmUpdateLabelResponse> TelemetryLogServiceImpl::update_session_label(
    ::navigation::TlmUpdateLabelRequest request, rpc::Metadata) {
  // The same bounds as at the start of a session; without them a relabel could put into the index
  // what a start refuses.
  if (auto refused = oversized_label(request.label(), request.tags())) {
    ::navigation::TlmUpdateLabelResponse response;
    response.set_message(std::move(*refused));
    co_return response;
  }
  auto response = co_await runtime::run_blocking(
      blocking_pool_, [logger = logger_.get(), &request] { return relabel(*logger, request); });
  co_return response;
}

}  // namespace vantrel::services
