#pragma once
// The operations of navigation.TelemetryLogService: telemetry recordings; implemented on
// the shared `TelemetryLogger` handle. An operation that is not overridden answers
// "unimplemented"; services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"
#include "rpc/server_stream.hpp"

namespace vantrel::services {

class TelemetryLogService {
public:
  // Lets an implementation be destroyed correctly through a pointer to this interface.
  virtual ~TelemetryLogService() = default;

  // An override must repeat the parameter types exactly, or it becomes a separate function and
  // this default keeps answering.
  virtual rpc::Unary<::navigation::TlmStartSessionResponse> start_session(::navigation::TlmStartSessionRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmStopSessionResponse> stop_session(::navigation::TlmStopSessionRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmListSessionsResponse> list_sessions(::navigation::TlmListSessionsRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmDeleteSessionResponse> delete_session(::navigation::TlmSessionIdRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmSetAutoRecordResponse> set_auto_record(::navigation::TlmSetAutoRecordRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmStorageStatsResponse> get_storage_stats(::navigation::TlmGetStorageStatsRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmSessionStatusResponse> get_session_status(::navigation::TlmGetSessionStatusRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmSessionSummaryResponse> get_session_summary(::navigation::TlmSessionIdRequest request, rpc::Metadata metadata);
  // Returns many records over time instead of one response, hence Streaming in place of Unary.
  virtual rpc::Streaming<::navigation::TlmRecord> stream_session_data(::navigation::TlmSessionIdRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::navigation::TlmUpdateLabelResponse> update_session_label(::navigation::TlmUpdateLabelRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
