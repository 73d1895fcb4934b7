// Two connections joined byte for byte: a passed-through TLS session (the browser's socket and
// the site's) and an upgraded connection (a WebSocket, over the browser's TLS or not).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"

namespace fenra::bridge {

// How a relay ends.
enum class RelayEnd {
  // Each side's end reaches the other as a half close (TCP's FIN), and the relay goes on until
  // both directions have ended: the peers of a passed-through session close in their own order.
  halfClose,
  // The first end or failure of either direction closes both connections: an upgraded
  // connection may run over TLS, which has no half close.
  firstEnd,
};

// Copies both ways between a and b until the relay ends as `end` says, or at once when ctx ends,
// which closes both. A relay that ends by half closes leaves them open for their owners to
// close. Made for (prefixConn, tcp::socket) and (AnyStream, AnyStream).
template <typename A, typename B>
boost::asio::awaitable<void> relay(const Context& ctx, A& a, B& b, RelayEnd end);

}  // namespace fenra::bridge
