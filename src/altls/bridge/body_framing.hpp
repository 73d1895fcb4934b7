// How a body is delimited on one hop: the choice of framing, the fields that announce it, and
// the bytes around each piece and after the last one. The bridge frames its answers to the
// browser with it, the transport its uploads to the site.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "altls/bridge/gather_buffers.hpp"

namespace fenra::bridge {

namespace http = boost::beast::http;

enum class BodyFraming {
  none,     // nothing follows the header
  length,   // Content-Length, then exactly that many bytes
  chunked,  // Transfer-Encoding: chunked: each piece after its size, then the last chunk
  close,    // every byte up to the end of the connection
};

// An answer for the browser: its length when known, otherwise chunked for an HTTP/1.1 browser
// and until the connection closes for an HTTP/1.0 one, which knows no chunks.
BodyFraming answerFraming(bool noBody, std::optional<std::uint64_t> length,
                          unsigned browserVersion);

// An upload for the site: its length when known, otherwise chunked. A method that carries a body
// by nature says it has none with a length of 0 (some sites wait for the body otherwise).
BodyFraming uploadFraming(bool hasBody, std::optional<std::uint64_t> length, http::verb method);

// Appends the field that announces the framing: Content-Length (length, or 0 where a method
// with a body by nature has none) or Transfer-Encoding: chunked; nothing for none and close.
void appendFramingField(std::string& head, BodyFraming framing, std::uint64_t length);

// Frames the pieces of one body into gather buffers without copying them.
class BodyFramer {
 public:
  explicit BodyFramer(BodyFraming framing) : framing_(framing) {}

  // Adds a non-empty piece; the piece and the framer must outlive the write of g, and the
  // framer frames one piece per write.
  void add(GatherBuffers& g, asio::const_buffer piece);
  // The bytes that end the body: for chunked the last chunk, the trailer fields and the empty
  // line; nothing otherwise.
  std::string end(const std::vector<std::pair<std::string, std::string>>& trailers = {}) const;

 private:
  BodyFraming framing_;
  std::array<char, 24> sizeLine_{};
};

}  // namespace fenra::bridge
