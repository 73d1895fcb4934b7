/*
 * Resolves host names and opens TCP connections from coroutines without blocking their executor on
 * the resolver. Dialling checks the port, looks up the host, then tries the addresses in order
 * until one connects, the context ends or the list runs out. The lookup runs on a detached thread
 * that hands its result back through a channel, and a pointer guarded by a mutex cuts that thread
 * off once the waiting coroutine is gone. Separately, a non-blocking peek reports the state of a
 * connected socket.
 */
#include "common/dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra {

namespace {

using Addrs = std::vector<asio::ip::address>;
using LookupChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Addrs>)>;

// Blocks until the resolver answers, which is why systemLookup gives it a thread of its own. The
// addresses are copied out, so the resolver's list can be freed before returning.
Result<Addrs> blockingLookup(const std::string& host, bool ipv4Only) {
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type, and dialTcp would
  // try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; gai_strerror describes only the resolver's
    // own codes.
    return fail(Error(format("lookup %s: %s", host,
                             rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc))));
  }
  Addrs out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // A link-local address is ambiguous without its interface, so the scope id is kept.
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(Error(format("lookup %s: no addresses", host)));
  return out;
}

}  // namespace

asio::awaitable<Result<Addrs>> systemLookup(const Context& ctx, std::string host, bool ipv4Only) {
  boost::system::error_code parseEc;
  const auto literal = asio::ip::make_address(host, parseEc);
  if (!parseEc) {
    // An IPv4-mapped IPv6 literal passes the IPv4-only check and is returned still in its IPv6
    // form.
    if (ipv4Only && literal.is_v6() && !literal.to_v6().is_v4_mapped()) {
      co_return fail(Error(format("lookup %s: not an IPv4 address", host)));
    }
    co_return Addrs{literal};
  }
  // The lookup thread may outlive this wait and even the io_context. It reaches the channel
  // only through the handoff, under its lock, and only while this frame still owns the channel;
  // nothing tied to the executor is ever released on that thread.
  struct Handoff {
    std::mutex mu;
    LookupChannel* ch = nullptr;
  };
  // Room for one message lets try_send store a result that arrives before async_receive has
  // started.
  LookupChannel ch(co_await asio::this_coro::executor, 1);
  auto handoff = std::make_shared<Handoff>();
  handoff->ch = &ch;
  // Declared after ch and so destroyed before it: the pointer is cleared under the lock while the
  // channel still exists, on every way out of this frame. A late lookup thread then finds null and
  // drops its result.
  struct Withdraw {
    std::shared_ptr<Handoff> h;
    ~Withdraw() {
      std::lock_guard lock(h->mu);
      h->ch = nullptr;
    }
  } withdraw{handoff};
  // The std::thread constructor throws when the system cannot start another thread; that becomes
  // an ordinary lookup error.
  try {
    std::thread([handoff, host, ipv4Only] {
      Result<Addrs> r = blockingLookup(host, ipv4Only);
      std::lock_guard lock(handoff->mu);
      if (handoff->ch != nullptr) handoff->ch->try_send(boost::system::error_code{}, std::move(r));
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(Error(format("lookup %s: %s", host, e.what())));
  }
  auto [ec, result] = co_await bound(ctx, [&](auto tok) { return ch.async_receive(tok); });
  if (ec) {
    co_return fail(errorf("lookup %s: %w", host, ctxErrOr(ctx, Error(ec.message()))));
  }
  co_return std::move(result);
}

asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(const Context& ctx, std::string host,
                                                       std::string port, Reach reach) {
  const std::string address = joinHostPort(host, port);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoul(port, &used);
    // stoul stops at the first character that is not a digit, so "80x" leaves used at 2 against a
    // size of 3. Throwing here sends that case and stoul's own exceptions to one handler.
    if (used != port.size() || portNum > 65535) throw std::invalid_argument(port);
  } catch (const std::exception&) {
    co_return fail(Error(format("dial tcp %s: invalid port %q", address, port)));
  }
  auto addrs = co_await systemLookup(ctx, host, false);
  if (!addrs) co_return fail(errorf("dial tcp %s: %w", address, addrs.error()));

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  std::optional<Error> refused;
  bool dialled = false;
  for (const auto& a : *addrs) {
    if (auto allowed = mayDial(a, reach); !allowed) {
      // A refusal only skips this address. It is reported after the loop if no address was dialled
      // at all; otherwise the last connection error is the one that counts.
      refused = allowed.error();
      continue;
    }
    dialled = true;
    // Each attempt has its own socket, and a failed one is closed when its iteration ends.
    asio::ip::tcp::socket sock(ex);
    const asio::ip::tcp::endpoint ep(a, static_cast<unsigned short>(portNum));
    auto [ec] = co_await bound(ctx, [&](auto tok) { return sock.async_connect(ep, tok); });
    if (!ec) co_return std::move(sock);
    last = ec;
    // Without this check the loop would go on to the remaining addresses after the context has
    // ended.
    if (ctx.done()) break;
  }
  if (!dialled && refused) co_return fail(errorf("dial tcp %s: %w", address, *refused));
  co_return fail(errorf("dial tcp %s: %w", address, ctxErrOr(ctx, Error(last.message()))));
}

SocketPeek peekSocket(int fd) {
  char c;
  // MSG_PEEK leaves the byte queued for the next real read, and MSG_DONTWAIT keeps the call from
  // blocking. A result of 0 is the peer's orderly close and falls through to ended, as do errors
  // other than the three tested below.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return SocketPeek::data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return SocketPeek::quiet;
  }
  return SocketPeek::ended;
}

}  // namespace fenra
