/*
 * Default bodies for the telemetry log operations. Each ignores its arguments and returns a
 * ready-made "unimplemented" answer of its own response type, so a derived class can override some
 * operations and leave the rest to these.
 */
#include "services/telemetry_log_service.hpp"

namespace vantrel::services {

// The parameters are unnamed because nothing is read from them; no session is started and no state
// is touched.
rpc::Unary<::navigation::TlmStartSessionResponse> TelemetryLogService::start_session(::navigation::TlmStartSessionRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmStartSessionResponse>();
}

rpc::Unary<::navigation::TlmStopSessionResponse> TelemetryLogService::stop_session(::navigation::TlmStopSessionRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmStopSessionResponse>();
}

rpc::Unary<::navigation::TlmListSessionsResponse> TelemetryLogService::list_sessions(::navigation::TlmListSessionsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmListSessionsResponse>();
}

// Takes the same request type as the summary and the stream, since a session id is what the three
// of them need.
rpc::Unary<::navigation::TlmDeleteSessionResponse> TelemetryLogService::delete_session(::navigation::TlmSessionIdRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmDeleteSessionResponse>();
}

rpc::Unary<::navigation::TlmSetAutoRecordResponse> TelemetryLogService::set_auto_record(::navigation::TlmSetAutoRecordRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmSetAutoRecordResponse>();
}

rpc::Unary<::navigation::TlmStorageStatsResponse> TelemetryLogService::get_storage_stats(::navigation::TlmGetStorageStatsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmStorageStatsResponse>();
}

rpc::Unary<::navigation::TlmSessionStatusResponse> TelemetryLogService::get_session_status(::navigation::TlmGetSessionStatusRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmSessionStatusResponse>();
}

rpc::Unary<::navigation::TlmSessionSummaryResponse> TelemetryLogService::get_session_summary(::navigation::TlmSessionIdRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmSessionSummaryResponse>();
}

// The one streaming operation here, so it needs the stream form of the helper: its return type is
// a producer of records and not a single response.
rpc::Streaming<::navigation::TlmRecord> TelemetryLogService::stream_session_data(::navigation::TlmSessionIdRequest, rpc::Metadata) {
  return rpc::unimplemented_stream<::navigation::TlmRecord>();
}

rpc::Unary<::navigation::TlmUpdateLabelResponse> TelemetryLogService::update_session_label(::navigation::TlmUpdateLabelRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::TlmUpdateLabelResponse>();
}

}  // namespace vantrel::services
