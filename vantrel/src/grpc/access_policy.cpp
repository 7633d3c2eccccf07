#include "grpc/access_policy.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vantrel::rpc {

namespace {

constexpr AccessPolicy kOperator{Access::Operator};

// Mutating admin calls, the bridge's firmware update, loading a graph by path and an EV
// route that installs a configuration directory for every later route.
constexpr AccessRule kRules[] = {
    {"/admin.AdminService/StartJob", kOperator},
    {"/admin.AdminService/CancelJob", kOperator},
    {"/admin.AdminService/ReloadGraph", kOperator},
    {"/admin.AdminService/UploadGraphArtifact", kOperator},
    {"/admin.AdminService/ActivateGraphArtifact", kOperator},
    {"/admin.AdminService/RegisterGraphArtifact", kOperator},
    {"/navigation.Esp32CommandService/StartHttpsOta", kOperator},
    {"/routing.RoutingService/LoadGraphFile", kOperator},
    {"/routing.RoutingService/CalculateEvRoute", {Access::OperatorWhenSet, "config_dir"}},
};

}  // namespace

std::span<const AccessRule> access_rules() { return kRules; }

AccessPolicy access_policy(std::string_view path) {
  const auto* rule = std::ranges::find(kRules, path, &AccessRule::path);
  return rule == std::end(kRules) ? AccessPolicy{} : rule->policy;
}

Status operator_credential_required() {
  return {StatusCode::Unauthenticated, "Operator credential required (authorization: Bearer <token>)"};
}

Status CallGate::admit(const google::protobuf::Message& request) const {
  if (caller_is_operator_) return {};
  switch (policy_.access) {
    case Access::Open: return {};
    case Access::Operator: return operator_credential_required();
    case Access::OperatorWhenSet: {
      const auto* field = request.GetDescriptor()->FindFieldByName(std::string(policy_.field));
      // A table entry naming no string field of the request guards nothing it could
      // check; it refuses rather than opens.
      if (field == nullptr || field->is_repeated() ||
          field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
        return operator_credential_required();
      }
      std::string scratch;
      const std::string& value = request.GetReflection()->GetStringReference(request, field, &scratch);
      return value.empty() ? Status{} : operator_credential_required();
    }
  }
  return operator_credential_required();
}

}  // namespace vantrel::rpc
