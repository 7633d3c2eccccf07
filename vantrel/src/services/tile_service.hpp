#pragma once
// The operations of navigation.TileService: map tiles through the disk cache;
// implemented by `TileServiceImpl`. An operation that is not overridden answers
// "unimplemented"; services/service_set.hpp tells how an implementation is plugged in.

#include "navigation.pb.h"
#include "rpc/operation.hpp"

namespace vantrel::services {

class TileService {
public:
  virtual ~TileService() = default;

  virtual rpc::Unary<::navigation::GetTileResponse> get_tile(::navigation::GetTileRequest request, rpc::Metadata metadata);
};

}  // namespace vantrel::services
