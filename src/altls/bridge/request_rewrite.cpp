/*
 * Turns the header a browser sent into the one a site receives, and finds which site a request
 * names. The rewrite fills an empty header and leaves its input untouched: it carries over method
 * and target, reads the Connection tokens, skips the fields they name along with those of this
 * hop, and only then adds the bridge's own. Body length and Expect are left out, as the request
 * writer puts them into the header text.
 */
#include "altls/bridge/request_rewrite.hpp"

#include <charconv>

#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/http_wire.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

// Fields the bridge sets itself, or that say who asked through which proxy.
bool replacedField(const http::fields::value_type& f) {
  switch (f.name()) {
    case http::field::host:
    case http::field::content_length:
    case http::field::expect:
    case http::field::forwarded:
    case http::field::via:
    case http::field::max_forwards:
      return true;
    default:
      break;
  }
  if (f.name() != http::field::unknown) return false;
  const auto name = f.name_string();
  return beast::iequals(name, "x-forwarded-for") || beast::iequals(name, "x-forwarded-host") ||
         beast::iequals(name, "x-forwarded-proto");
}

// The target in origin form: an absolute target (a plain-http request through a proxy) gives
// its path and query.
std::string originTarget(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.empty() || target.front() == '/') {
    return std::string(target.empty() ? "/" : target);
  }
  const auto rest = target.substr(scheme + 3);
  const auto pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return "/";
  std::string out = rest[pathStart] == '?' ? "/" : "";
  out.append(rest.substr(pathStart));
  return out;
}

}  // namespace

std::optional<std::uint64_t> maxForwards(const http::request_header<>& req) {
  if (req.method() != http::verb::options && req.method() != http::verb::trace) return std::nullopt;
  const auto it = req.find(http::field::max_forwards);
  if (it == req.end()) return std::nullopt;
  const std::string_view v = trimSpace(it->value());
  std::uint64_t n = 0;
  // For an unsigned count from_chars accepts no sign, reports overflow and may stop early, so
  // "-1", "5x" and a value past 64 bits all give none, not a partial number.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

http::request_header<> rewriteRequest(const http::request_header<>& in, const std::string& host,
                                      bool& upgrade) {
  http::request_header<> out;
  out.version(11);
  // Beast's method setter throws on verb::unknown, so a method outside its enum is carried over as
  // text.
  if (in.method() != http::verb::unknown) {
    out.method(in.method());
  } else {
    out.method_string(in.method_string());
  }
  out.target(originTarget(in.target()));
  const auto tokens = connectionTokens(in);
  upgrade = hasToken(tokens, "upgrade") && in.count(http::field::upgrade) > 0;
  for (const auto& f : in) {
    if (hopByHop(f.name()) || replacedField(f) || hasToken(tokens, f.name_string())) continue;
    // insert adds where set would replace, so a field sent twice arrives twice.
    out.insert(f.name_string(), f.value());
  }
  out.insert(http::field::host, "Host", bracketHost(host));
  if (containsToken(in[http::field::te], "trailers")) out.insert(http::field::te, "TE", "trailers");
  if (upgrade) {
    out.insert(http::field::connection, "Connection", "Upgrade");
    out.insert(http::field::upgrade, "Upgrade", in[http::field::upgrade]);
  }
  out.insert("X-Forwarded-Proto", "https");
  out.insert(http::field::via, "Via", viaValue(joinedVia(in), in.version()));
  if (auto hops = maxForwards(in)) {
    // Counted down by each proxy on the way; the one that would pass on a 0 answers instead.
    if (*hops > 0) out.insert(http::field::max_forwards, "Max-Forwards", std::to_string(*hops - 1));
  }
  return out;
}

std::string requestHost(const http::request_header<>& req) {
  const std::string_view target = req.target();
  const auto scheme = target.find("://");
  if (scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    auto authority = target.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty()) return hostOnly(authority);
  }
  return hostOnly(req[http::field::host]);
}

}  // namespace fenra::bridge
