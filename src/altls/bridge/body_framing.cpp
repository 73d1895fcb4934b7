/*
 * Chooses how the receiver of an HTTP/1 body learns where it ends, then writes the matching header
 * field and body bytes; head and body must use the same framing, or the receiver misreads the
 * length.
 */
#include "altls/bridge/body_framing.hpp"

#include <cstdio>

#include "altls/bridge/http_wire.hpp"

namespace fenra::bridge {

BodyFraming answerFraming(bool noBody, std::optional<std::uint64_t> length,
                          unsigned browserVersion) {
  if (noBody) return BodyFraming::none;
  if (length) return BodyFraming::length;
  // Chunked needs HTTP/1.1 (11); for an older browser the closing connection marks the end.
  return browserVersion >= 11 ? BodyFraming::chunked : BodyFraming::close;
}

BodyFraming uploadFraming(bool hasBody, std::optional<std::uint64_t> length, http::verb method) {
  if (hasBody) return length ? BodyFraming::length : BodyFraming::chunked;
  const bool bodyByNature =
      method == http::verb::post || method == http::verb::put || method == http::verb::patch;
  // A POST, PUT or PATCH without a body still states its length, so the caller has to pass 0 to
  // appendFramingField.
  return bodyByNature ? BodyFraming::length : BodyFraming::none;
}

void appendFramingField(std::string& head, BodyFraming framing, std::uint64_t length) {
  if (framing == BodyFraming::length) {
    appendField(head, "Content-Length", std::to_string(length));
  } else if (framing == BodyFraming::chunked) {
    appendField(head, "Transfer-Encoding", "chunked");
  }
}

void BodyFramer::add(GatherBuffers& g, asio::const_buffer piece) {
  if (framing_ != BodyFraming::chunked) {
    g.add(piece);
    return;
  }
  // The size is in hex: 26 bytes give "1a". An empty piece would give "0" and end the body early,
  // so pieces must not be empty.
  const int len = std::snprintf(sizeLine_.data(), sizeLine_.size(), "%zx\r\n", piece.size());
  g.add(asio::buffer(sizeLine_.data(), static_cast<std::size_t>(len)));
  g.add(piece);
  g.add(asio::buffer("\r\n", 2));
}

std::string BodyFramer::end(
    const std::vector<std::pair<std::string, std::string>>& trailers) const {
  if (framing_ != BodyFraming::chunked) return {};
  // Without trailers this gives "0\r\n\r\n"; under other framings trailers are dropped.
  std::string last = "0\r\n";
  for (const auto& [name, value] : trailers) appendField(last, name, value);
  last += "\r\n";
  return last;
}

}  // namespace fenra::bridge
