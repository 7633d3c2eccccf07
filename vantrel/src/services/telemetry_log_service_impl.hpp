/*
 * Declares the class that puts the TelemetryLogService interface on top of a telemetry logger.
 * Each override takes its request and metadata by value, so a call owns its arguments even if it
 * finishes after the caller's copies are gone. All of them answer with one rpc::Unary, except the
 * session data call, which returns an rpc::Streaming. The object holds no session state of its
 * own, only the logger and the pool it was built with.
 */
#pragma once
// navigation.TelemetryLogService on the shared telemetry logger: start and stop
// sessions by hand, list, relabel and delete finished ones, switch auto-recording,
// read the storage use, the status and a session's summary, and stream a
// recording record by record. Every operation's lock and file work runs on the
// blocking pool.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "services/telemetry_log_service.hpp"
#include "telemetry/telemetry_logger.hpp"

namespace vantrel::services {

class TelemetryLogServiceImpl final : public TelemetryLogService {
public:
  // Takes a share of the logger but only borrows the pool, so whoever builds the service must keep
  // the pool alive for as long as the service uses it.
  TelemetryLogServiceImpl(std::shared_ptr<telemetry::TelemetryLogger> logger, boost::asio::thread_pool& blocking_pool)
      : logger_(std::move(logger)), blocking_pool_(blocking_pool) {}

  rpc::Unary<::navigation::TlmStartSessionResponse> start_session(::navigation::TlmStartSessionRequest request,
                                                                  rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmStopSessionResponse> stop_session(::navigation::TlmStopSessionRequest request,
                                                                rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmListSessionsResponse> list_sessions(::navigation::TlmListSessionsRequest request,
                                                                  rpc::Metadata metadata) override;
  // Takes the same request type as get_session_summary and stream_session_data, so a change to
  // that message touches all three.
  rpc::Unary<::navigation::TlmDeleteSessionResponse> delete_session(::navigation::TlmSessionIdRequest request,
                                                                    rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmSetAutoRecordResponse> set_auto_record(::navigation::TlmSetAutoRecordRequest request,
                                                                     rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmStorageStatsResponse> get_storage_stats(::navigation::TlmGetStorageStatsRequest request,
                                                                      rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmSessionStatusResponse> get_session_status(
      ::navigation::TlmGetSessionStatusRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmSessionSummaryResponse> get_session_summary(::navigation::TlmSessionIdRequest request,
                                                                          rpc::Metadata metadata) override;
  rpc::Streaming<::navigation::TlmRecord> stream_session_data(::navigation::TlmSessionIdRequest request,
                                                              rpc::Metadata metadata) override;
  rpc::Unary<::navigation::TlmUpdateLabelResponse> update_session_label(::navigation::TlmUpdateLabelRequest request,
                                                                        rpc::Metadata metadata) override;

private:
  // Shared ownership: the logger lives at least as long as this object.
  std::shared_ptr<telemetry::TelemetryLogger> logger_;
  // A reference member cannot be reseated, so the object also cannot be assigned to.
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
