/*
 * Gives each admin operation a default body, so the class can be instantiated and an
 * implementation may override just the operations it supports. Every body ignores the request and
 * the metadata and hands back what the shared helper makes for that response type; no state is
 * read or changed, and calls need no order. `AdminServiceImpl` overrides all of them, so a call
 * that reaches one of these bodies came through some other implementation or the plain base class.
 */
#include "services/admin_service.hpp"

namespace vantrel::services {

// No argument carries the response type, so the helper's template argument must name it, here and
// in the bodies below; it has to match the declared return type.
rpc::Unary<::admin::StartJobResponse> AdminService::start_job(::admin::StartJobRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::StartJobResponse>();
}

rpc::Unary<::admin::GetJobResponse> AdminService::get_job(::admin::GetJobRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::GetJobResponse>();
}

rpc::Unary<::admin::ListJobsResponse> AdminService::list_jobs(::admin::ListJobsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::ListJobsResponse>();
}

rpc::Unary<::admin::CancelJobResponse> AdminService::cancel_job(::admin::CancelJobRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::CancelJobResponse>();
}

rpc::Unary<::admin::GetHealthResponse> AdminService::get_health(::admin::GetHealthRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::GetHealthResponse>();
}

rpc::Unary<::admin::ReloadGraphResponse> AdminService::reload_graph(::admin::ReloadGraphRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::ReloadGraphResponse>();
}

rpc::Unary<::admin::GetServiceLogsResponse> AdminService::get_service_logs(::admin::GetServiceLogsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::GetServiceLogsResponse>();
}

rpc::Unary<::admin::ListGraphArtifactsResponse> AdminService::list_graph_artifacts(::admin::ListGraphArtifactsRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::ListGraphArtifactsResponse>();
}

rpc::Unary<::admin::UploadGraphArtifactResponse> AdminService::upload_graph_artifact(::admin::UploadGraphArtifactRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::UploadGraphArtifactResponse>();
}

rpc::Unary<::admin::ActivateGraphArtifactResponse> AdminService::activate_graph_artifact(::admin::ActivateGraphArtifactRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::ActivateGraphArtifactResponse>();
}

rpc::Unary<::admin::RegisterGraphArtifactResponse> AdminService::register_graph_artifact(::admin::RegisterGraphArtifactRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::admin::RegisterGraphArtifactResponse>();
}

}  // namespace vantrel::services
