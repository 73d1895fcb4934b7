// A browser's chunked upload is hostile input: the bridge reads it with its request parser into
// whatever buffer the forwarding has free. Any body bytes, through a buffer of any size, must end
// the body or give a parse error, never a crash, and never yield more bytes than were sent.
// The first input byte picks the buffer size; the rest follows a chunked request header.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/http_server.hpp"

namespace {

namespace http = boost::beast::http;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view header =
    "POST /upload HTTP/1.1\r\nHost: site.zarn\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bufSize = 1 + data[0] % 64;
  const std::string in =
      std::string(header) + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  fenra::bridge::RequestParser parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);
  parser.eager(true);
  std::vector<char> buf(bufSize);
  std::string body;
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done() && used < in.size()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    const std::size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    body.append(buf.data(), buf.size() - parser.get().body().size);
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec) return 0;
    if (n == 0) break;  // needs more bytes than there are
  }
  require(used <= in.size());
  require(body.size() + header.size() <= in.size());
  if (parser.is_done()) require(parser.chunked());
  return 0;
}
