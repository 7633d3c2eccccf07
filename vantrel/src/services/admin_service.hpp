#pragma once
// The operations of admin.AdminService: admin jobs, health, graph reload, service logs
// and graph artifacts; implemented by `AdminServiceImpl`. An operation that is not
// overridden answers "unimplemented"; services/service_set.hpp tells how an implementation
// is plugged in.

#include "admin.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class AdminService {
public:
  virtual ~AdminService() = default;

  virtual rpc::Unary<::admin::StartJobResponse> start_job(::admin::StartJobRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::GetJobResponse> get_job(::admin::GetJobRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::ListJobsResponse> list_jobs(::admin::ListJobsRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::CancelJobResponse> cancel_job(::admin::CancelJobRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::GetHealthResponse> get_health(::admin::GetHealthRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::ReloadGraphResponse> reload_graph(::admin::ReloadGraphRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::GetServiceLogsResponse> get_service_logs(::admin::GetServiceLogsRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::ListGraphArtifactsResponse> list_graph_artifacts(::admin::ListGraphArtifactsRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::UploadGraphArtifactResponse> upload_graph_artifact(::admin::UploadGraphArtifactRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::ActivateGraphArtifactResponse> activate_graph_artifact(::admin::ActivateGraphArtifactRequest request, rpc::Metadata metadata);
  virtual rpc::Unary<::admin::RegisterGraphArtifactResponse> register_graph_artifact(::admin::RegisterGraphArtifactRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
