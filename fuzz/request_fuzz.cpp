// A browser's request is outside input: whatever header the parser accepts, the request the
// site gets must be well formed, with only the fields the browser may pass on. A line break that
// reached the site's request would let a page smuggle in fields or a second request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/http_wire.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

void require(bool ok) {
  if (!ok) std::abort();
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != s.npos) {
      return false;
    }
  }
  return true;
}

void checkRewritten(std::string_view out, const http::request_header<>& in, bool upgrade) {
  // Lines end with CRLF, and neither CR nor LF stands anywhere else.
  require(out.ends_with("\r\n"));
  std::size_t hosts = 0;
  bool firstLine = true;
  while (!out.empty()) {
    const auto end = out.find("\r\n");
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 2);
    require(line.find_first_of("\r\n") == std::string_view::npos);
    if (firstLine) {
      firstLine = false;
      require(line.starts_with(std::string(in.method_string()) + " "));
      require(line.ends_with(" HTTP/1.1"));
      const auto target =
          line.substr(in.method_string().size() + 1, line.size() - in.method_string().size() - 1 -
                                                         std::string_view(" HTTP/1.1").size());
      require(!target.empty() && target.find(' ') == std::string_view::npos);
      continue;
    }
    const auto colon = line.find(": ");
    require(colon != std::string_view::npos);
    const auto name = line.substr(0, colon);
    require(isToken(name));
    // Framing and the hop's own fields are the bridge's to set.
    require(!beast::iequals(name, "content-length") && !beast::iequals(name, "transfer-encoding") &&
            !beast::iequals(name, "trailer") && !beast::iequals(name, "proxy-authorization") &&
            !beast::iequals(name, "keep-alive"));
    if (beast::iequals(name, "te")) require(line.substr(colon + 2) == "trailers");
    if (beast::iequals(name, "connection")) require(upgrade && line.substr(colon + 2) == "Upgrade");
    if (beast::iequals(name, "upgrade")) require(upgrade);
    if (beast::iequals(name, "host")) ++hosts;
  }
  require(hosts == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fenra::bridge::RequestParser parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < in.size()) {
    used += parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    if (ec == http::error::need_more) break;
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  // The bridge answers a request that names no site itself.
  const std::string host = fenra::bridge::requestHost(req);
  if (host.empty()) return 0;
  bool upgrade = false;
  std::string out;
  fenra::bridge::appendRequestHead(out, fenra::bridge::rewriteRequest(req, host, upgrade));
  checkRewritten(out, req, upgrade);
  return 0;
}
