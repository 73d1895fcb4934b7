// HTTP/1.1 as it goes on the wire: header fields and status lines written out directly, and
// parsing what a buffer already holds.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace fenra::bridge {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Appends one header field as it goes on the wire.
void appendField(std::string& out, std::string_view name, std::string_view value);
// Appends a status line: HTTP/1.0 for version 10, HTTP/1.1 otherwise, and the usual reason for
// the status where none is given.
void appendStatusLine(std::string& out, unsigned version, unsigned status, std::string_view reason);

// Status line and header fields as they go on the wire.
std::string renderHead(const http::response_header<>& head);
// Appends a request line and the fields in their order, each line ending in CRLF, without the
// empty line that ends the header: HTTP/1.0 for version 10, HTTP/1.1 otherwise.
void appendRequestHead(std::string& out, const http::request_header<>& head);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), for the Date field of the
// answers the bridge writes itself. Made once a second per thread.
std::string_view httpDate();

// This hop in a Via field: what the bridge adds to the Via of every message it passes on.
inline constexpr std::string_view viaPseudonym = "fenra-bridge";
// The Via value a message passed on carries: the value it came with (empty for none), then this
// hop, named with the version of HTTP the message came in.
std::string viaValue(std::string_view received, unsigned version);

// What one read of a parser makes of the bytes already buffered, without reading the stream:
// true when they settle it (ec tells how), false when the stream must be read for more. Lets a
// request or answer that arrived whole skip setting up a bounded wait it would not use.
template <bool isRequest>
bool parseBuffered(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer,
                   boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || (!ec && used == 0)) {
    ec = {};
    return false;
  }
  return true;
}

}  // namespace fenra::bridge
