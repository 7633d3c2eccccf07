#pragma once
// Which calls need the operator's credential when one is configured: the table of
// methods that change what the service runs, loads or installs. Every other method is
// open to any caller.
//
// The dispatcher refuses a call that needs the credential and does not carry it, with
// status unauthenticated, before the operation runs. A method whose policy depends on
// its request is decided once the request is decoded (`CallGate`).

#include <cstdint>
#include <span>
#include <string_view>

#include "rpc/status.hpp"

namespace google::protobuf {
class Message;
}

namespace vantrel::rpc {

enum class Access : std::uint8_t {
  Open,             // any caller
  Operator,         // the operator only
  OperatorWhenSet,  // the operator when the request's string field `field` is not empty
};

struct AccessPolicy {
  Access access = Access::Open;
  std::string_view field{};  // for OperatorWhenSet
};

struct AccessRule {
  std::string_view path;  // "/package.Service/Method"
  AccessPolicy policy;
};

// The methods that are not open.
std::span<const AccessRule> access_rules();

// The policy of a method path; Open for a path the table does not list.
AccessPolicy access_policy(std::string_view path);

// The answer to a call that needs the credential and does not carry it.
Status operator_credential_required();

// What the dispatcher decided about one call, for the checks that need its request.
class CallGate {
public:
  CallGate() = default;  // open: no credential configured, or an open method
  CallGate(AccessPolicy policy, bool caller_is_operator) : policy_(policy), caller_is_operator_(caller_is_operator) {}

  // Whether the call, before its request is read, already needs a credential it lacks.
  bool refuses_before_request() const { return !caller_is_operator_ && policy_.access == Access::Operator; }
  // OK, or unauthenticated when the decoded request needs a credential the call lacks.
  Status admit(const google::protobuf::Message& request) const;

private:
  AccessPolicy policy_{};
  bool caller_is_operator_ = true;
};

}  // namespace vantrel::rpc
