#include "altls/bridge/tls_front.hpp"

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/passthrough.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto defaultHandshakeTimeout = 10s;

}  // namespace

void TLSFront::fail(const std::string& host, const Error& err) const { Policy->failed(host, err); }

std::size_t TLSFront::cachedCerts() const { return leaves_.size(); }

asio::awaitable<NotedLeaf> TLSFront::noteFor(const Context& ctx, std::string host) {
  if (Local.contains(host)) co_return localPageNote();
  co_return co_await siteNote(ctx, Bridge.get(), std::move(host));
}

asio::awaitable<Result<std::shared_ptr<const authority::ServerCert>>> TLSFront::certFor(
    const Context& ctx, std::string host) {
  if (host.empty())
    co_return fenra::fail(errorf("%w: the browser sent no server name", Error(kinds::NoKey)));
  if (auto hit = leaves_.find(host, clockOf(Now))) co_return hit->cert;
  auto [note, definitive] = co_await noteFor(ctx, host);
  co_return issue(host, note, definitive);
}

Result<std::shared_ptr<const authority::ServerCert>> TLSFront::unverifiedCertFor(
    const std::string& host) {
  if (auto hit = leaves_.find(host, clockOf(Now)); hit && !hit->verified) return hit->cert;
  const auto [note, definitive] = notVerifiedNote();
  return issue(host, note, definitive);
}

Result<std::shared_ptr<const authority::ServerCert>> TLSFront::issue(
    const std::string& host, const authority::LeafNote& note, bool definitive) {
  if (!CA) return fenra::fail(errorf("%w: no authority for %s", Error(kinds::Outside), host));
  auto issued = CA->IssueNoted(host, note);
  if (!issued) return fenra::fail(issued.error());
  auto cert = std::make_shared<const authority::ServerCert>(std::move(*issued));
  leaves_.keep(host, cert, definitive, clockOf(Now));
  return cert;
}

asio::awaitable<Error> TLSFront::Serve(asio::ip::tcp::acceptor& listener, ServeScope scope) {
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ServeSocket serve = [self = shared_from_this(),
                       ctx = scope.connections](asio::ip::tcp::socket s) {
    return self->handle(prefixConn(std::move(s)), ctx);
  };
  auto ended = co_await acceptLoop(listener, scope.accepting, Limits.conns, std::move(serve));
  co_return ended.error();
}

asio::awaitable<void> TLSFront::handle(prefixConn conn, Context parent, std::string tunnelHost) {
  auto self = shared_from_this();
  const Context ctx = parent.child();
  struct Closer {
    prefixConn& c;
    const Context& ctx;
    ~Closer() {
      ctx.cancel();
      error_code ignored;
      c.socket().close(ignored);
    }
  } closer{conn, ctx};

  const auto limit = handshakeLimit();
  auto peeked = co_await peek_.read(ctx.withTimeout(limit), conn);
  if (!peeked) {
    fail("", peeked.error());
    co_return;
  }
  const auto host = hostOnly(peeked->serverName);
  if (host.empty()) {
    fail("", errorf("%w: the connection carried no server name", Error(kinds::NoKey)));
    co_return;
  }
  // One site per connection: the name is checked before it is looked up, issued a leaf or
  // reported anywhere.
  if (!validHostName(host)) {
    fail(tunnelHost, errorf("%w: the TLS server name is not a host name", Error(kinds::NoKey)));
    co_return;
  }
  if (!tunnelHost.empty() && host != tunnelHost) {
    fail(tunnelHost, errorf("%w: the TLS server name %s is not the name the tunnel was opened for",
                            Error(kinds::NoKey), host));
    co_return;
  }
  // The local pages never wait for the chain: when the providers fail, the settings page is
  // where the user repairs them. They come before the zones, which no page host is served in.
  if (Local.contains(host) && CA && CA->Covers(host)) {
    co_await terminate(ctx, std::move(conn), peeked->recorded, host);
    co_return;
  }
  if (!Policy->serves(host)) {
    fail(host, errorf("%w: %s", Error(kinds::Outside), host));
    co_return;
  }
  if (!Policy->Pins) {
    fail(host, errorf("%w: no pin source is configured", Error(kinds::NoKey)));
    co_return;
  }
  auto pins = co_await Policy->Pins->PinsFor(ctx, host);
  const bool covered = CA && CA->Covers(host);
  if (!pins) {
    fail(host, pins.error());
    // A closed connection would hide why: a name the authority covers gets the page that
    // explains the failure (and what to do about it), on a leaf that says it was not verified.
    // Nothing is forwarded on that connection. A passthrough name has no page of ours to show.
    if (covered) co_await terminate(ctx, std::move(conn), peeked->recorded, host, pins.error());
    co_return;
  }
  if (pins->Empty() && !covered) {
    fail(host, errorf("%w: %s", Error(kinds::NoKey), host));
    co_return;
  }
  if (covered) {
    co_await terminate(ctx, std::move(conn), peeked->recorded, host);
    co_return;
  }
  co_await passThrough(ctx, *Policy, conn, peeked->recorded, host, *pins);
}

asio::awaitable<void> TLSFront::terminate(const Context& ctx, prefixConn conn,
                                          const std::string& recorded, const std::string& host,
                                          std::optional<Error> lookupFailure) {
  if (!Bridge) {
    fail(host, errorf("%w: no bridge is configured for the trusted path", Error(kinds::NoKey)));
    co_return;
  }
  // The name is known from the peek, so the leaf is ready before the browser's hello is
  // replayed into the real handshake.
  // Not a conditional expression: GCC 12 mishandles a co_await inside one.
  Result<std::shared_ptr<const authority::ServerCert>> cert = fenra::fail(Error("no leaf"));
  if (lookupFailure) {
    cert = unverifiedCertFor(host);
  } else {
    cert = co_await certFor(ctx, host);
  }
  if (!cert) {
    fail(host, handshakeFailure(host, cert.error()));
    co_return;
  }
  // The recorded hello and anything read after it are replayed before the socket.
  conn.prepend(recorded);
  auto stream = co_await termination_.accept(ctx, handshakeLimit(), std::move(conn), **cert);
  if (!stream) {
    fail(host, handshakeFailure(host, stream.error()));
    co_return;
  }
  auto local = Local.find(host);
  // The bridge serves only the site the connection was made for.
  HttpHandler handler = local != Local.end() ? local->second
                        : lookupFailure      ? Bridge->FailingHandlerFor(host, *lookupFailure)
                                             : Bridge->HandlerFor(host);
  co_await serveConn(std::move(*stream), std::move(handler), Limits, ctx);
}

std::chrono::steady_clock::duration TLSFront::handshakeLimit() const {
  if (HandshakeTimeout > decltype(HandshakeTimeout)::zero()) return HandshakeTimeout;
  return std::chrono::duration_cast<decltype(HandshakeTimeout)>(defaultHandshakeTimeout);
}

}  // namespace fenra::bridge
