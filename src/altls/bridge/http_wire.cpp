#include "altls/bridge/http_wire.hpp"

#include <cstring>

namespace fenra::bridge {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // One growth and four copies: every field of every header passes here. The length is counted
  // here, not taken from the call: GCC 12's library passes the grown capacity instead.
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, ": ", 2);
    p += 2;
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

}  // namespace fenra::bridge
