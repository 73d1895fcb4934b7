/*
 * Answers pin and address lookups by asking one configured resolver over TCP. PinsFor and AddrFor
 * normalise the name, query and queryAddr build the question and parse the reply, and both go
 * through exchange, which dials, writes one length-prefixed message, reads one answer and closes.
 * Only pins pass through the cache. Addr, Now and, where used, Dial have to be set before the
 * first lookup.
 */
#include "altls/sources/resolver_pins.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "altls/sources/dns_message.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace {

using tcp = asio::ip::tcp;

Error netError(const Context& ctx, const boost::system::error_code& ec) {
  return ctxErrOr(ctx, Error(ec.message()));
}

// The answer after its two-byte length; a zero length is refused.
asio::awaitable<Result<std::string>> readFramed(Waits& waits, const Context& ctx,
                                                tcp::socket& conn) {
  std::array<unsigned char, 2> prefix{};
  auto [ec, n] = co_await waits.run(
      ctx, [&](auto tok) { return asio::async_read(conn, asio::buffer(prefix), tok); });
  if (ec) co_return fail(netError(ctx, ec));
  // The length is big-endian: bytes 0x01 and 0x2c give 256 + 44 = 300. Two bytes cap the
  // allocation below at 65535.
  const std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
  if (length == 0) co_return fail(Error(format("implausible answer length %d", length)));
  std::string answer(length, '\0');
  // async_read completes without error only once the whole buffer is filled, so a connection
  // closed early yields an error and never a shortened answer.
  std::tie(ec, n) = co_await waits.run(
      ctx, [&](auto tok) { return asio::async_read(conn, asio::buffer(answer), tok); });
  if (ec) co_return fail(netError(ctx, ec));
  co_return answer;
}

}  // namespace

std::optional<PinSet> ResolverPins::cached(const std::string& name) {
  return cache.get(name, clockOf(Now));
}

void ResolverPins::store(const std::string& name, PinSet set) {
  cache.store(name, std::move(set), clockOf(Now));
}

asio::awaitable<Result<PinSet>> ResolverPins::PinsFor(const Context& ctx, std::string_view asked) {
  const std::string name = hostOnly(asked);
  // An empty name is refused before the cache or the network is touched; the kind is NoKey here
  // and NoAnswer in AddrFor, matching what each caller asked for.
  if (name.empty()) co_return fail(errorf("%w: empty name", Error(kinds::NoKey)));
  if (auto hit = cached(name)) co_return std::move(*hit);
  auto set = co_await query(ctx, name);
  // Returning here keeps failures out of the cache, so the next call for the name asks the
  // resolver again.
  if (!set) co_return fail(set.error());
  store(name, *set);
  co_return std::move(*set);
}

asio::awaitable<Result<std::string>> ResolverPins::AddrFor(const Context& ctx,
                                                           std::string_view asked) {
  const std::string name = hostOnly(asked);
  if (name.empty()) co_return fail(errorf("%w: empty name", Error(kinds::NoAnswer)));
  auto ip = co_await queryAddr(ctx, name);
  if (!ip) co_return fail(ip.error());
  co_return *ip + ":443";
}

asio::awaitable<Result<PinSet>> ResolverPins::query(const Context& ctx, const std::string& name) {
  const std::string question = "_443._tcp." + name + ".";
  // The label pair and the final dot take 11 characters of the limit, so the longest name accepted
  // here is ten characters shorter than in queryAddr, which adds only the dot.
  if (question.size() > maxQuestionName) {
    co_return fail(errorf("%w: %q is not a usable name", Error(kinds::NoKey), question));
  }
  auto message = encodeQuery(question, dnsTypeTLSA);
  if (!message) co_return fail(errorf("%w: %v", Error(kinds::NoKey), message.error()));
  auto answer = co_await exchange(ctx, std::move(*message));
  if (!answer) co_return fail(answer.error());
  co_return parseTLSAAnswer(*answer, question);
}

asio::awaitable<Result<std::string>> ResolverPins::queryAddr(const Context& ctx,
                                                             const std::string& name) {
  const std::string question = name + ".";
  if (question.size() > maxQuestionName) {
    co_return fail(errorf("%w: %q is not a usable name", Error(kinds::NoAnswer), name));
  }
  auto message = encodeQuery(question, dnsTypeA);
  if (!message) co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), message.error()));
  auto answer = co_await exchange(ctx, std::move(*message));
  if (!answer) co_return fail(answer.error());
  co_return parseAAnswer(*answer, name);
}

asio::awaitable<Result<tcp::socket>> ResolverPins::dial(const Context& ctx) {
  if (Addr.empty()) co_return fail(Error("no resolver address is configured"));
  // A set Dial takes precedence and receives Addr whole; only the direct route needs it split into
  // host and port.
  if (Dial) co_return co_await Dial(ctx, "tcp", Addr);
  std::string host, port;
  if (!splitHostPort(Addr, host, port)) {
    co_return fail(Error(format("dial tcp %s: missing port in address", Addr)));
  }
  co_return co_await dialTcp(ctx, host, port);
}

asio::awaitable<Result<std::string>> ResolverPins::exchange(const Context& parent,
                                                            std::string message) {
  // Wrapped with %w into each failure below, so callers can tell trouble with the resolver from a
  // name that has no key or address.
  const Error resolver(kinds::Resolver);
  // One limit for the whole exchange: every wait below is bound to it.
  const Context ctx = parent.withTimeout(resolverExchangeLimit);
  auto conn = co_await dial(ctx);
  if (!conn) {
    co_return fail(errorf("%w: cannot reach the zarn resolver: %v", resolver, conn.error()));
  }
  // A longer message would lose its high bits in the two-byte prefix, and the resolver would then
  // misread where the message ends.
  if (message.size() > 0xffff) {
    co_return fail(
        errorf("%w: writing the DNS query: %v", resolver,
               Error(format("a query of %d bytes does not fit its frame", message.size()))));
  }
  // The length and the message in one write.
  std::string framed;
  framed.reserve(2 + message.size());
  // High byte first, as readFramed expects in the other direction: a 300-byte message is preceded
  // by 0x01 and 0x2c.
  framed += static_cast<char>(message.size() >> 8);
  framed += static_cast<char>(message.size() & 0xff);
  framed += message;

  Waits waits(co_await asio::this_coro::executor);
  // framed and conn are locals of this coroutine, so they outlive the write that refers to them.
  auto [ec, n] = co_await waits.run(
      ctx, [&](auto tok) { return asio::async_write(*conn, asio::buffer(framed), tok); });
  if (ec) {
    co_return fail(errorf("%w: writing the DNS query: %v", resolver, netError(ctx, ec)));
  }
  auto answer = co_await readFramed(waits, ctx, *conn);
  boost::system::error_code ignored;
  // Closed before the answer is checked, so success and failure both end the connection; the
  // error_code overload keeps a failed close from throwing away a good answer.
  conn->close(ignored);
  if (!answer) {
    co_return fail(errorf("%w: reading the DNS answer: %v", resolver, answer.error()));
  }
  co_return std::move(*answer);
}

}  // namespace fenra::sources
