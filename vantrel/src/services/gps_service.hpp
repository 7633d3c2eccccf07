#pragma once
// The operations of navigation.GpsService: the GPS stream; implemented by
// `GpsServiceImpl`. An operation that is not overridden answers "unimplemented";
// services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"
#include "rpc/server_stream.hpp"

namespace vantrel::services {

class GpsService {
public:
  virtual ~GpsService() = default;

  virtual rpc::Streaming<::navigation::GpsUpdate> stream_gps(::navigation::StreamGpsRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
