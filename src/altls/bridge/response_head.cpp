/*
 * Turns the parser's callbacks into a stored answer header, its trailers and body bytes. The
 * status comes first and starts the text, then each header field is appended and found again by
 * offset. Body pieces are copied into the caller's buffer instead of being kept.
 */
#include "altls/bridge/response_head.hpp"

#include <algorithm>
#include <cstring>

namespace fenra::bridge {

namespace http = boost::beast::http;

// The view points into the head's text, so a later add or setStatus may leave it dangling.
std::string_view ResponseHead::operator[](http::field name) const {
  for (const auto& e : fields_) {
    if (e.name == name) return {text_.data() + e.valueAt, e.valueLen};
  }
  return {};
}

std::size_t ResponseHead::count(http::field name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                [&](const Entry& e) { return e.name == name; }));
}

void ResponseHead::erase(http::field name) {
  // The text stays: the head lives for one answer.
  std::erase_if(fields_, [&](const Entry& e) { return e.name == name; });
}

std::uint32_t ResponseHead::keep(std::string_view s) {
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(s);
  return at;
}

void ResponseHead::setStatus(unsigned status, std::string_view reason, unsigned version) {
  // Room for a usual header, so that it is laid out in one piece.
  text_.reserve(512);
  fields_.reserve(16);
  // Must precede the first add: this replaces the text that entries' offsets refer to.
  text_.assign(reason);
  reasonLen_ = static_cast<std::uint32_t>(reason.size());
  status_ = status;
  version_ = version;
}

void ResponseHead::add(http::field name, std::string_view nameString, std::string_view value) {
  Entry e{name, 0, static_cast<std::uint32_t>(nameString.size()), 0,
          static_cast<std::uint32_t>(value.size())};
  // Offsets survive the text's reallocation, where pointers would not. After reason "OK", a field
  // "Server: x" gets nameAt 2 and valueAt 8.
  e.nameAt = keep(nameString);
  e.valueAt = keep(value);
  fields_.push_back(e);
}

void ResponseParser::on_response_impl(int code, string_view reason, int version, error_code&) {
  head_.setStatus(static_cast<unsigned>(code), reason, static_cast<unsigned>(version));
}

void ResponseParser::on_field_impl(http::field name, string_view nameString, string_view value,
                                   error_code&) {
  if (is_header_done()) {
    trailers_.emplace_back(nameString, value);
  } else {
    head_.add(name, nameString, value);
  }
}

std::size_t ResponseParser::fill(string_view s, error_code& ec) {
  if (body.data == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(s.size(), body.size);
  if (n > 0) std::memcpy(body.data, s.data(), n);
  body.data = static_cast<char*>(body.data) + n;
  body.size -= n;
  // With 10 bytes and room for 4, four are copied and counted as consumed; need_buffer asks for a
  // fresh buffer for the rest.
  if (n < s.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace fenra::bridge
