// Body framing: which framing a hop uses, the field that announces it, and framed bytes that a
// standard parser reads back as the body and trailers that went in.
#include "altls/bridge/body_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fenra::bridge {
namespace {

// Copies the listed buffers, in order, into one string that owns its bytes, so the result stays
// valid after the framer moves on to its next piece.
std::string text(const GatherBuffers& g) {
  std::string out;
  for (const auto& b : g) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(BodyFraming, ChoosesTheFramingOfEachHop) {
  struct AnswerCase {
    bool noBody;
    std::optional<std::uint64_t> length;
    unsigned version;
    BodyFraming want;
  } answers[] = {
      {true, 10, 11, BodyFraming::none},  // HEAD, 204, 304: a length names no body here
      {false, 10, 11, BodyFraming::length},
      {false, 0, 10, BodyFraming::length},
      {false, std::nullopt, 11, BodyFraming::chunked},
      {false, std::nullopt, 10, BodyFraming::close},  // HTTP/1.0 knows no chunks
  };
  for (const auto& c : answers) {
    // A missing length prints as 99, which keeps it apart from the row whose length really is 0.
    EXPECT_EQ(answerFraming(c.noBody, c.length, c.version), c.want)
        << c.noBody << " " << c.length.value_or(99) << " " << c.version;
  }
  // Without a body the method decides: POST and PATCH still announce a length of 0, while GET and
  // DELETE announce nothing.
  struct UploadCase {
    bool hasBody;
    std::optional<std::uint64_t> length;
    http::verb method;
    BodyFraming want;
    std::string field;
  } uploads[] = {
      {true, 5, http::verb::post, BodyFraming::length, "Content-Length: 5\r\n"},
      {true, std::nullopt, http::verb::put, BodyFraming::chunked, "Transfer-Encoding: chunked\r\n"},
      {false, std::nullopt, http::verb::post, BodyFraming::length, "Content-Length: 0\r\n"},
      {false, std::nullopt, http::verb::patch, BodyFraming::length, "Content-Length: 0\r\n"},
      {false, std::nullopt, http::verb::get, BodyFraming::none, ""},
      {false, std::nullopt, http::verb::delete_, BodyFraming::none, ""},
  };
  for (const auto& c : uploads) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::to_string(c.hasBody));
    const auto framing = uploadFraming(c.hasBody, c.length, c.method);
    EXPECT_EQ(framing, c.want);
    std::string head;
    // The chunked row has no length, so 0 is passed here, and the expected field shows that the
    // number does not appear in it.
    appendFramingField(head, framing, c.hasBody ? c.length.value_or(0) : 0);
    EXPECT_EQ(head, c.field);
  }
  std::string none;
  // A body ended by closing the connection has no field to announce it, so even a length of 12
  // adds nothing.
  appendFramingField(none, BodyFraming::close, 12);
  EXPECT_EQ(none, "");
}

TEST(BodyFraming, ChunkedPiecesReadBackWhole) {
  // The second piece is 65536 bytes, hex 10000, so its size line has five digits. The third looks
  // like the end of a chunked body and must come back as data, because the reader goes by the
  // announced size.
  const std::vector<std::string> pieces = {"abc", std::string(65536, 'x'), "\r\n0\r\n", "z"};
  const std::vector<std::pair<std::string, std::string>> trailers = {{"X-Sum", "7"}};
  BodyFramer framer(BodyFraming::chunked);
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n";
  std::string want;
  for (const auto& p : pieces) {
    GatherBuffers g;
    framer.add(g, asio::buffer(p));
    wire += text(g);  // one piece a write: the framer's size line is reused
    want += p;
  }
  // Adding 4 skips the blank line that ends the head; the 8 bytes are "3\r\n" (3) and "abc\r\n"
  // (5).
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4, 8), "3\r\nabc\r\n");
  EXPECT_NE(wire.find("\r\n10000\r\n"), std::string::npos);
  wire += framer.end(trailers);
  EXPECT_TRUE(wire.ends_with("0\r\nX-Sum: 7\r\n\r\n"));

  http::response_parser<http::string_body> parser;
  // Without eager, put stops once the header is parsed; with it, the same call goes on into the
  // body.
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = parser.put(asio::buffer(wire), ec);
  // One put may consume only part of the input, so the rest is offered again until the message is
  // done, the bytes run out or an error comes.
  while (!ec && used < wire.size() && !parser.is_done()) {
    used += parser.put(asio::buffer(wire.data() + used, wire.size() - used), ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  // Nothing may be left over after the trailers, or a kept connection would read it as the start
  // of the next message.
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(parser.get().body(), want);
  EXPECT_EQ(parser.get()["X-Sum"], "7");
}

TEST(BodyFraming, OtherFramingsPassPiecesAsTheyAre) {
  for (const auto framing : {BodyFraming::length, BodyFraming::close}) {
    BodyFramer framer(framing);
    GatherBuffers g;
    // The string_view leaves out the literal's closing NUL, which a buffer over the char array
    // would count as a fourth byte.
    framer.add(g, asio::buffer(std::string_view("abc")));
    EXPECT_EQ(text(g), "abc");
    EXPECT_EQ(framer.end({{"X-Sum", "7"}}), "");
  }
}

}  // namespace
}  // namespace fenra::bridge
