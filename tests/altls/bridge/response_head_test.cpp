// A site's answer read into one flat header, with the body going where the caller points it.
#include "altls/bridge/response_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <utility>
#include <vector>

namespace fenra::bridge {
namespace {

namespace http = boost::beast::http;

// Feeds the text in pieces of `step` bytes, as a connection might deliver it, and reads the
// body through a buffer of `room` bytes. Returns the body; the parser ends done.
std::string parse(ResponseParser& p, const std::string& text, std::size_t step, std::size_t room) {
  // Holds bytes that were delivered but that the parser has not taken yet; they are offered again
  // together with the next piece.
  std::string pending, body;
  std::vector<char> buf(room);
  std::size_t fed = 0;
  while (!p.is_done()) {
    if (pending.empty() || fed < text.size()) {
      const auto n = std::min(step, text.size() - fed);
      pending.append(text, fed, n);
      fed += n;
    }
    if (pending.empty()) {
      ADD_FAILURE() << "the answer ended before the parser was done";
      break;
    }
    // The parser lowers size as it writes, so the buffer is offered afresh each round. With room
    // for 4 and size 3 afterwards, one byte was written.
    p.body.data = buf.data();
    p.body.size = buf.size();
    boost::system::error_code ec;
    const auto used = p.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    body.append(buf.data(), buf.size() - p.body.size);
    // Running out of input or of body room is normal with small pieces; the next round supplies
    // more of both.
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      ADD_FAILURE() << ec.message();
      break;
    }
    // With no text left to feed, nothing taken and no body written, the next round would be the
    // same as this one, so the loop would never end.
    if (fed == text.size() && used == 0 && p.body.size == buf.size() && !p.is_done()) {
      ADD_FAILURE() << "stuck";
      break;
    }
  }
  return body;
}

// Nine runs pair each piece size with each buffer size. Pieces of one byte split every line and
// field, and a buffer of one byte makes the parser stop and resume within the 11-byte body.
TEST(ResponseParser, KeepsFieldsInOrderAndTheBodyWhole) {
  const std::string text =
      "HTTP/1.1 404 Not Here\r\nServer: s\r\nSet-Cookie: a=1\r\nX-Odd: v1\r\n"
      "Set-Cookie: b=2\r\nContent-Length: 11\r\nConnection: keep-alive, X-Odd\r\n\r\nhello world";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, text.size()}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
      ResponseParser p;
      EXPECT_EQ(parse(p, text, step, room), "hello world") << step << "/" << room;
      // Taken by reference because the erase below changes the parser's own header.
      auto& h = p.head();
      EXPECT_EQ(h.result_int(), 404u);
      EXPECT_EQ(h.reason(), "Not Here");
      EXPECT_EQ(h.version(), 11u);
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& f : h) fields.emplace_back(f.name_string(), f.value());
      const std::vector<std::pair<std::string, std::string>> want = {
          {"Server", "s"},       {"Set-Cookie", "a=1"},    {"X-Odd", "v1"},
          {"Set-Cookie", "b=2"}, {"Content-Length", "11"}, {"Connection", "keep-alive, X-Odd"}};
      EXPECT_EQ(fields, want);
      // Lookup by name gives the first of several equal fields, and an absent field reads as
      // empty.
      EXPECT_EQ(h[http::field::set_cookie], "a=1");
      EXPECT_EQ(h.count(http::field::set_cookie), 2u);
      EXPECT_EQ(h[http::field::location], "");
      EXPECT_EQ(p.content_length().value_or(0), 11u);
      EXPECT_TRUE(p.keep_alive());

      h.erase(http::field::set_cookie);
      EXPECT_EQ(h.count(http::field::set_cookie), 0u);
      EXPECT_EQ(h[http::field::server], "s");
      // Erasing by name removes both cookies, leaving 4 of the 6 fields.
      EXPECT_EQ(std::distance(h.begin(), h.end()), 4);
    }
  }
}

// The chunks of 5 and 6 bytes join into the 11-byte body without their size lines. A body buffer
// of 3 bytes ends inside a chunk, so the parser must remember how much of it is left.
TEST(ResponseParser, ChunkedTrailersStayOutOfTheHeader) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{9}, text.size()}) {
    ResponseParser p;
    EXPECT_EQ(parse(p, text, step, 3), "hello world") << step;
    std::vector<std::string> names;
    for (const auto& f : p.head()) names.emplace_back(f.name_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Transfer-Encoding", "Trailer"}));
    const std::vector<std::pair<std::string, std::string>> want = {{"X-Sum", "42"}};
    EXPECT_EQ(p.trailers(), want);
  }
}

// A 204 has no body, so the parser is done at the blank line. The checks read only the new object,
// which must find its fields without the old one.
TEST(ResponseParser, MovedHeadReadsTheSame) {
  ResponseParser p;
  parse(p, "HTTP/1.0 204 \r\nETag: \"x\"\r\n\r\n", 64, 8);
  ResponseHead moved = std::move(p.head());
  EXPECT_EQ(moved.result(), http::status::no_content);
  EXPECT_EQ(moved.reason(), "");
  EXPECT_EQ(moved.version(), 10u);
  EXPECT_EQ(moved[http::field::etag], "\"x\"");
}

}  // namespace
}  // namespace fenra::bridge
