/*
 * Writes a request to a site's connection: header, framed body, then trailers. The header goes out
 * alone when there is no body, when the declared length is zero, or when the request waits for a
 * 100-continue; otherwise it leads the first body piece in one gathered write. The body is read
 * one buffer at a time, each piece written before the next read, with a running count held against
 * the declared length.
 */
#include "altls/bridge/request_writer.hpp"

#include "altls/bridge/body_framing.hpp"
#include "altls/bridge/copy_buffer.hpp"
#include "altls/bridge/gather_buffers.hpp"
#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/http_wire.hpp"

namespace fenra::bridge {

namespace {

asio::awaitable<Status> writeToSite(OriginConn& c, const Context& ctx, GatherBuffers& g) {
  const auto ec = co_await writeGather(*c.stream, ctx, g);
  if (ec) {
    Error err = errorf("write the request to the site: %v", Error(ec.message()));
    if (cutShort(ec)) err = errorf("%w: %w", Error(kinds::Cut), err);
    co_return fail(ctxErrOr(ctx, std::move(err)));
  }
  co_return Status{};
}

// Fields a request's trailer never passes on: the ones of this hop, and the ones that frame or
// route a message, which the site must not take from the end of a body.
bool forwardedTrailer(std::string_view name) {
  const http::field f = http::string_to_field(name);
  switch (f) {
    case http::field::content_length:
    case http::field::host:
    case http::field::expect:
    case http::field::max_forwards:
    case http::field::via:
      return false;
    default:
      return !hopByHop(f);
  }
}

}  // namespace

asio::awaitable<Status> sendBody(OriginConn& c, OriginRequest& req, bool& bodyTaken,
                                 std::string_view lead) {
  // Needs a non-null req.body. The inputs equal those sendRequest used for the framing field, so
  // the bytes match what the header announced.
  const BodyFraming framing = uploadFraming(true, req.contentLength, req.head.method());
  GatherBuffers g;
  if (!lead.empty()) g.add(asio::buffer(lead));
  const CopyBuffer buf;
  BodyFramer framer(framing);
  std::uint64_t sent = 0;
  for (;;) {
    auto n = co_await req.body->read(req.ctx, asio::buffer(buf.data(), buf.size()));
    if (!n) co_return fail(n.error());
    // Set by a read that succeeds, even one that finds the end, and before the write, so a failed
    // write still reports the body as started.
    bodyTaken = true;
    if (*n == 0) break;
    sent += *n;
    // Checked before writing: with a Content-Length of 5 and pieces of 3 and 4 bytes, the count
    // reaches 7 and the second piece is not sent.
    if (req.contentLength && sent > *req.contentLength) {
      co_return fail(Error("the request body is longer than its Content-Length"));
    }
    framer.add(g, asio::buffer(buf.data(), *n));
    auto st = co_await writeToSite(c, req.ctx, g);
    if (!st) co_return st;
    g = GatherBuffers{};
  }
  if (req.contentLength && sent != *req.contentLength) {
    co_return fail(Error("the request body ended before its Content-Length"));
  }
  auto trailers = req.body->trailers();
  std::erase_if(trailers, [](const auto& t) { return !forwardedTrailer(t.first); });
  const std::string end = framer.end(trailers);
  if (!end.empty()) g.add(asio::buffer(end));
  // If the very first read found the end, g still holds the lead, so the header goes out here.
  if (!g.empty()) co_return co_await writeToSite(c, req.ctx, g);
  co_return Status{};
}

// A body of unknown length waits too; a declared length of zero does not, as there is nothing to
// hold back.
bool waitsForContinue(const OriginRequest& req) {
  return req.expectContinue && req.body != nullptr &&
         !(req.contentLength && *req.contentLength == 0);
}

asio::awaitable<Status> sendRequest(OriginConn& c, OriginRequest& req, bool& bodyTaken) {
  const BodyFraming framing =
      uploadFraming(req.body != nullptr, req.contentLength, req.head.method());
  // Written out afresh, the request's own fields untouched: it may go again on a new connection.
  std::string head;
  head.reserve(512);
  appendRequestHead(head, req.head);
  appendFramingField(head, framing, req.body != nullptr ? req.contentLength.value_or(0) : 0);
  const bool waits = waitsForContinue(req);
  if (waits) appendField(head, "Expect", "100-continue");
  head.append("\r\n");
  if (req.body == nullptr || waits || (req.contentLength && *req.contentLength == 0)) {
    GatherBuffers g;
    g.add(asio::buffer(head));
    co_return co_await writeToSite(c, req.ctx, g);
  }
  // The header goes out together with the first piece of the body.
  co_return co_await sendBody(c, req, bodyTaken, head);
}

}  // namespace fenra::bridge
