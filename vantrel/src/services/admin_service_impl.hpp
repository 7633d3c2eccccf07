#pragma once
// admin.AdminService on the admin manager, the shared GraphManager and the service
// log buffer: health, graph reload from a path or the active-artifact pointer, the
// newest service log lines, the graph artifact store (listing, upload, registration,
// activation with preflight and rollback) and the admin jobs. Refusals are replies
// with a false flag and a text; only an unreadable store while listing and an
// unreadable pointer file while reloading answer with a status (internal).
//
// Store operations and graph loads read and write files: they run on the blocking
// pool. Job operations only touch memory and run on the calling worker thread.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "admin/admin_manager.hpp"
#include "routing/graph_manager.hpp"
#include "runtime/service_log_buffer.hpp"
#include "services/admin_service.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::services {

inline constexpr const char* kAdminVersion = "0.1.0";

// A graph reload: loads a graph input through the graph-input rule (a manifest for a
// ".json" path, else a graph file) and then the charging stations, whose outcome is
// not reported. A path holding a NUL names no file and fails like a missing one.
common::Result<admin::GraphCounts> load_admin_graph(routing::GraphManager& graph_manager,
                                                     const std::filesystem::path& path);
// An artifact's activation or rollback: the stored file is a binary graph, whatever
// its extension; then the charging stations, as for a reload.
common::Result<admin::GraphCounts> load_artifact_graph(routing::GraphManager& graph_manager,
                                                        const std::filesystem::path& path);

class AdminServiceImpl final : public AdminService {
public:
  // Creates the admin manager, which prepares the admin data directory; fails with
  // "Failed to initialize admin manager: {e}". `options` may name the data directory
  // and the settings; its executor and graph loader are set here. Job runners run on
  // `executor`.
  static common::Result<std::shared_ptr<AdminServiceImpl>> create(std::shared_ptr<routing::GraphManager> graph_manager,
                                                                  ServiceLogBuffer log_buffer,
                                                                  boost::asio::any_io_executor executor,
                                                                  boost::asio::thread_pool& blocking_pool,
                                                                  admin::AdminOptions options = {});

  rpc::Unary<::admin::GetHealthResponse> get_health(::admin::GetHealthRequest request,
                                                    rpc::Metadata metadata) override;
  rpc::Unary<::admin::ReloadGraphResponse> reload_graph(::admin::ReloadGraphRequest request,
                                                        rpc::Metadata metadata) override;
  rpc::Unary<::admin::GetServiceLogsResponse> get_service_logs(::admin::GetServiceLogsRequest request,
                                                               rpc::Metadata metadata) override;
  rpc::Unary<::admin::ListGraphArtifactsResponse> list_graph_artifacts(::admin::ListGraphArtifactsRequest request,
                                                                       rpc::Metadata metadata) override;
  rpc::Unary<::admin::UploadGraphArtifactResponse> upload_graph_artifact(::admin::UploadGraphArtifactRequest request,
                                                                         rpc::Metadata metadata) override;
  rpc::Unary<::admin::RegisterGraphArtifactResponse> register_graph_artifact(
      ::admin::RegisterGraphArtifactRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::admin::ActivateGraphArtifactResponse> activate_graph_artifact(
      ::admin::ActivateGraphArtifactRequest request, rpc::Metadata metadata) override;

  rpc::Unary<::admin::StartJobResponse> start_job(::admin::StartJobRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::admin::GetJobResponse> get_job(::admin::GetJobRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::admin::ListJobsResponse> list_jobs(::admin::ListJobsRequest request, rpc::Metadata metadata) override;
  rpc::Unary<::admin::CancelJobResponse> cancel_job(::admin::CancelJobRequest request, rpc::Metadata metadata) override;

private:
  AdminServiceImpl(std::shared_ptr<admin::AdminManager> manager, std::shared_ptr<routing::GraphManager> graph_manager,
                   ServiceLogBuffer log_buffer, boost::asio::thread_pool& blocking_pool);

  std::shared_ptr<admin::AdminManager> manager_;
  std::shared_ptr<routing::GraphManager> graph_manager_;
  ServiceLogBuffer log_buffer_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
