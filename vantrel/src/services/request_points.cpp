/*
 * Stateless limits on a request's points and texts: each check returns an empty success or an
 * invalid-argument failure that quotes the offending values, and label_bytes supplies the label
 * part of the sum for check_plan_text.
 */
#include "services/request_points.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vantrel::services {

rpc::RpcResult<void> check_point_count(std::size_t count) {
  // The bound is inclusive: 10000 points pass, 10001 fail, and so does zero pass, leaving any
  // minimum to the caller.
  if (count <= kMaxRequestPoints) return {};
  return rpc::fail(
      rpc::Status::invalid_argument(fmt::format("Too many points: {} (at most {})", count, kMaxRequestPoints)));
}

rpc::RpcResult<void> check_finite_point(std::string_view what, double latitude, double longitude) {
  // Only finiteness is tested, not the range of degrees.
  if (std::isfinite(latitude) && std::isfinite(longitude)) return {};
  return rpc::fail(rpc::Status::invalid_argument(
      fmt::format("Coordinates of {} must be finite numbers: ({}, {})", what, latitude, longitude)));
}

rpc::RpcResult<void> check_plan_text(std::size_t bytes) {
  if (bytes <= kMaxPlanTextBytes) return {};
  return rpc::fail(rpc::Status::invalid_argument(fmt::format(
      "Route plan text too long: {} bytes of session id, profile and labels (at most {})", bytes, kMaxPlanTextBytes)));
}

std::size_t label_bytes(const google::protobuf::RepeatedPtrField<::routing::RouteWaypoint>& points) {
  std::size_t bytes = 0;
  // Counts UTF-8 bytes, not characters: "é" adds 2.
  for (const auto& point : points) bytes += point.label().size();
  return bytes;
}

}  // namespace vantrel::services
