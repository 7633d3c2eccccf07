/*
 * Default body for the GPS stream operation: it ignores its request and answers "unimplemented".
 */
#include "services/gps_service.hpp"

namespace vantrel::services {

rpc::Streaming<::navigation::GpsUpdate> GpsService::stream_gps(::navigation::StreamGpsRequest, rpc::Metadata) {
  return rpc::unimplemented_stream<::navigation::GpsUpdate>();
}

}  // namespace vantrel::services
