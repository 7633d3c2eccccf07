/*
 * Answers get_tile with the rpc layer's unimplemented reply, using neither request nor metadata.
 */
#include "services/tile_service.hpp"

namespace vantrel::services {

rpc::Unary<::navigation::GetTileResponse> TileService::get_tile(::navigation::GetTileRequest, rpc::Metadata) {
  return rpc::unimplemented_unary<::navigation::GetTileResponse>();
}

}  // namespace vantrel::services
