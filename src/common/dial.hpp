// Making outgoing TCP connections: the replaceable dial function and the system resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/local_address.hpp"

namespace fenra {

// Makes a connection for (context, network, "host:port"); network is "tcp". The socket is
// created on the caller's executor. Set where traffic must take another path (the tunnel).
using DialFn = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    const Context&, std::string network, std::string address)>;

// Asks the system resolver for the host's addresses (IPv4 only when asked), on a thread of its
// own so that a slow resolver never stalls the network threads. Returns when the context ends
// even if the resolver has not answered. IP literals come back unchanged.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> systemLookup(
    const Context& ctx, std::string host, bool ipv4Only);

// What a connected socket shows without waiting or reading: nothing to read yet, bytes waiting,
// or its end (the peer closed it, or it failed).
enum class SocketPeek { quiet, data, ended };
SocketPeek peekSocket(int fd);

// A plain TCP connection to host and port, trying the host's addresses in turn. With
// Reach::publicOnly the addresses mayDial refuses are skipped (checked as resolved, so a name
// cannot change between the check and the dial); when that leaves none, the refusal is the
// error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(const Context& ctx,
                                                                     std::string host,
                                                                     std::string port,
                                                                     Reach reach = Reach::anywhere);

}  // namespace fenra
