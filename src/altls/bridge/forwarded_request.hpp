// One request the bridge forwards to its site, in the order of the wire: the request goes to the
// site (with the browser watched meanwhile), the answer's header goes to the browser, then its
// body, or after a switch of protocols the two connections are joined.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "altls/bridge/body_framing.hpp"
#include "altls/bridge/copy_buffer.hpp"
#include "altls/bridge/exchange.hpp"
#include "altls/bridge/transport.hpp"
#include "altls/bridge/write_ahead.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

class Bridge;

class ForwardedRequest {
 public:
  // The request of ex for the site host, which the bridge has agreed to forward; reqCtx ends
  // with the request.
  ForwardedRequest(Bridge& bridge, Exchange& ex, Context reqCtx, std::string host);
  ForwardedRequest(const ForwardedRequest&) = delete;
  ForwardedRequest& operator=(const ForwardedRequest&) = delete;

  // Every step, to the end of the answer or the first failure (which gets the error page while
  // no answer has begun, and cuts the connection after).
  asio::awaitable<void> run();

 private:
  // The browser's upload as the transport reads it.
  class Upload final : public BodySource {
   public:
    explicit Upload(Exchange& ex);
    asio::awaitable<Result<std::size_t>> read(const Context& ctx,
                                              asio::mutable_buffer buf) override;
    // The fields the parser added to the request after its chunked body.
    std::vector<std::pair<std::string, std::string>> trailers() override;

   private:
    Exchange& ex_;
    // The fields of the header, told apart from the trailer's (which the parser adds among
    // them) by where they are kept. Only for a chunked upload.
    std::vector<const void*> headerFields_;
  };

  // The rewritten request through the transport in use, to the site's answer header.
  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> sendToSite();
  // The answer's header for the browser with this hop's framing, written together with the first
  // piece of the body. False when the request ends here.
  asio::awaitable<bool> writeHead();
  // The rest of the body, piece by piece, and the end of its framing. Past the first MiB of a
  // body for a TLS browser connection, each piece is written on the write-ahead worker while
  // the next one is read.
  asio::awaitable<void> copyBody();
  // Where the next piece is read into: buf_ (noAhead), then the two pieces written ahead by
  // turns, each made when first read into.
  static constexpr int noAhead = -1;
  asio::mutable_buffer piece(int which);
  // Waits for the piece written ahead and writes what of it had to wait. False when the request
  // ends here.
  asio::awaitable<bool> finishAhead();
  // After "101 Switching Protocols": the browser and the site joined byte for byte.
  asio::awaitable<void> spliceUpgrade();
  // Writes to the browser; a failed write means the browser went away: the site's side ends
  // with it. False then.
  asio::awaitable<bool> writeOrCut(GatherBuffers g);
  // Interim answers (100, 103) go on to the browser as they come.
  asio::awaitable<void> forwardInterim(const ResponseHead& h);

  Bridge& bridge_;
  Exchange& ex_;
  const Context reqCtx_;
  const std::string host_;
  asio::any_io_executor executor_;
  // Whether the browser asks to switch protocols.
  bool upgrade_ = false;
  Upload upload_;
  OriginRequest out_;
  // Held until the answer is over: its responses may need it.
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<OriginResponse> res_;
  bool switching_ = false;
  BodyFraming framing_ = BodyFraming::none;
  const CopyBuffer buf_;
  BodyFramer framer_{BodyFraming::none};
  // The pieces of a body written ahead: one is written while the next is read into the other.
  std::array<std::unique_ptr<char[]>, 2> ahead_;
  // Writes the connection takes at once need no wait; every one that must wait, however many
  // pieces the body takes, is bound to the request's context by one registration.
  std::optional<Waits> writes_;
  // Last: a write still on the worker is waited for before the buffers and the stream go.
  WriteAhead writeAhead_;
};

}  // namespace fenra::bridge
