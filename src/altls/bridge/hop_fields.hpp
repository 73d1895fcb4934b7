// The header fields of one hop: the ones a proxy never passes on, and the ones a Connection
// field names.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace fenra::bridge {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Fields that describe one hop, never passed on. Beast knows every one of them by name, so a
// field it does not know never is one.
inline bool hopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// The tokens of every Connection field (as sent; compare them without case). Usually none.
template <typename Fields>
std::vector<std::string_view> connectionTokens(const Fields& fields) {
  std::vector<std::string_view> out;
  for (const auto& f : fields) {
    // "keep-alive", the usual value, names a field that goes anyway.
    if (f.name() != http::field::connection || beast::iequals(f.value(), "keep-alive")) continue;
    forEachToken(f.value(), [&](std::string_view t) { out.push_back(t); });
  }
  return out;
}

inline bool hasToken(const std::vector<std::string_view>& tokens, std::string_view name) {
  for (auto t : tokens) {
    if (beast::iequals(t, name)) return true;
  }
  return false;
}

// Whether a list field's value names the token (without regard to case), parameters aside:
// "trailers" in "deflate, trailers;q=1".
inline bool containsToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachToken(value, [&](std::string_view v) {
    const auto semi = v.find(';');
    if (semi != std::string_view::npos) v = trimSpace(v.substr(0, semi));
    found = found || beast::iequals(v, token);
  });
  return found;
}

// The values of every Via field, in their order, as one list; empty when there is none.
template <typename Fields>
std::string joinedVia(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (f.name() != http::field::via) continue;
    if (!out.empty()) out.append(", ");
    out.append(f.value());
  }
  return out;
}

}  // namespace fenra::bridge
