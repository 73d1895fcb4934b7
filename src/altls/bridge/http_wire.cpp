/*
 * Writes HTTP/1.x heads straight into strings, without a serializer. renderHead builds a complete
 * answer head from the status line and field helpers, while appendRequestHead leaves its header
 * open for the caller to add fields and the empty line. httpDate and viaValue make field values.
 */
#include "altls/bridge/http_wire.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace fenra::bridge {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // One growth and four copies: every field of every header passes here. The length is counted
  // here, not taken from the call: GCC 12's library passes the grown capacity instead.
  const std::size_t at = out.size();
  // The 4 is the colon, the space and CRLF: Host with a.example takes 4 + 9 + 4 = 17 bytes.
  const std::size_t size = at + name.size() + value.size() + 4;
  // What out already holds survives the growth but may move, so name and value must not point into
  // out.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, ": ", 2);
    p += 2;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    std::memcpy(p, "\r\n", 2);
    return size;
  });
}

void appendStatusLine(std::string& out, unsigned version, unsigned status,
                      std::string_view reason) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason.empty() ? std::string_view(http::obsolete_reason(http::int_to_status(status)))
                            : reason);
  out.append("\r\n");
}

std::string renderHead(const http::response_header<>& head) {
  std::string out;
  out.reserve(256);
  appendStatusLine(out, head.version(), head.result_int(), head.reason());
  for (const auto& f : head) appendField(out, f.name_string(), f.value());
  out.append("\r\n");
  return out;
}

void appendRequestHead(std::string& out, const http::request_header<>& head) {
  out.append(head.method_string());
  out.push_back(' ');
  out.append(head.target());
  out.append(head.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& f : head) appendField(out, f.name_string(), f.value());
}

// The view points into this thread's buffer, which a call in a later second overwrites: copy it to
// keep it longer.
std::string_view httpDate() {
  // No present-day clock reads -1, so a thread's first call fills the buffer.
  thread_local std::time_t made = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t size = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != made) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Day and month names in English whatever the locale: the format is fixed.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_year counts from 1900 and tm_mon from 0: 94 and 10 print as 1994 and Nov.
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
    made = now;
  }
  return {text.data(), size};
}

std::string viaValue(std::string_view received, unsigned version) {
  std::string out(received);
  // With "1.0 alpha" received and version 11 this gives "1.0 alpha, 1.1 fenra-bridge"; an empty
  // value gets no leading comma.
  if (!out.empty()) out.append(", ");
  out.append(version == 10 ? "1.0 " : "1.1 ");
  out.append(viaPseudonym);
  return out;
}

}  // namespace fenra::bridge
