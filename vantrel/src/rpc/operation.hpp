#pragma once
// What a service interface's operations return.
//
//   rpc::Unary<Response>      a response, or a status sent as the call's answer
//   rpc::Streaming<Item>      a status, or a producer of items (server_stream.hpp)
//
// Operations run as coroutines on the runtime, one task per call; several calls
// of one service run at once, so implementations must be safe to share.

#include <boost/asio/awaitable.hpp>

#include "rpc/metadata.hpp"
#include "rpc/status.hpp"

namespace vantrel::rpc {

template <class Item>
struct ServerStream;  // rpc/server_stream.hpp, for the services that stream

template <class Response>
using Unary = boost::asio::awaitable<RpcResult<Response>>;

template <class Item>
using Streaming = boost::asio::awaitable<RpcResult<ServerStream<Item>>>;

// The answer of an operation that has no implementation yet.
template <class Response>
Unary<Response> unimplemented_unary() {
  co_return fail(Status::unimplemented());
}

template <class Item>
Streaming<Item> unimplemented_stream() {
  co_return fail(Status::unimplemented());
}

}  // namespace vantrel::rpc
