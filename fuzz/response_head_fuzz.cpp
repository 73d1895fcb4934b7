// A site's answer is hostile input: any bytes, in any pieces, through a body buffer of any size,
// must never crash the parser, and what it keeps must read back as it came.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/response_head.hpp"

namespace {

namespace http = boost::beast::http;

void require(bool ok) {
  if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

// Fields go on to the browser as they are: a line break inside one would start another.
bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

void checkHead(fenra::bridge::ResponseHead& h, std::string_view in) {
  require(within(h.reason(), in) && oneLine(h.reason()));
  std::size_t n = 0;
  for (const auto& f : h) {
    require(!f.name_string().empty() && within(f.name_string(), in) && oneLine(f.name_string()));
    require(oneLine(f.value()));
    ++n;
  }
  for (const auto& f : h) {
    // The first field of a name is the one a lookup gives.
    for (const auto& g : h) {
      if (g.name() == f.name()) {
        if (f.name() != http::field::unknown) require(h[f.name()] == g.value());
        break;
      }
    }
  }
  if (n == 0) return;
  const auto first = (*h.begin()).name();
  const std::size_t had = h.count(first);
  h.erase(first);
  require(h.count(first) == 0);
  std::size_t left = 0;
  for (const auto& f : h) {
    require(f.name() != first);
    ++left;
  }
  require(left + had == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the size of the pieces the bytes arrive in and of the body buffer.
  // Pieces of one byte are left out, the last one too: Beast's parser asserts, in builds with
  // assertions only, that the final chunk's line has grown by two bytes when it is looked at
  // again (the release build, without assertions, reads that line again within its bounds).
  const std::size_t piece = 2 + data[0] % 63;
  const std::size_t room = 1 + data[1] % 32;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  fenra::bridge::ResponseParser p;
  p.header_limit(8192);
  p.body_limit(boost::none);
  std::vector<char> buf(room);
  std::string pending;
  std::size_t fed = 0, body = 0;
  for (int rounds = 0; rounds < 100000 && !p.is_done(); ++rounds) {
    if (fed < in.size()) {
      const std::size_t left = in.size() - fed;
      const std::size_t n = left - std::min(piece, left) == 1 ? left : std::min(piece, left);
      pending.append(in.substr(fed, n));
      fed += n;
    }
    if (pending.empty()) break;  // all given and taken: a connection would wait here
    p.body.data = buf.data();
    p.body.size = buf.size();
    boost::system::error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(pending), ec);
    require(used <= pending.size());
    pending.erase(0, used);
    require(p.body.size <= room);
    body += room - p.body.size;
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) break;
    if (fed == in.size() && used == 0 && p.body.size == room) break;  // nothing more to give
  }
  require(body <= in.size());
  if (p.is_header_done()) checkHead(p.head(), in);
  for (const auto& [name, value] : p.trailers()) {
    require(within(name, in) && oneLine(name) && oneLine(value));
  }
  return 0;
}
