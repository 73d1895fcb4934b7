#include "altls/bridge/linked_sites.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

#include "common/text.hpp"

namespace fenra::bridge {

namespace {

namespace beast = boost::beast;

constexpr std::array<std::string_view, 9> srcTags = {"img",   "script", "iframe", "source", "video",
                                                     "audio", "embed",  "track",  "input"};
constexpr std::array<std::string_view, 6> fetchedRels = {
    "stylesheet", "preload", "modulepreload", "preconnect", "dns-prefetch", "icon"};

// HTML's own white space, which unlike isSpace in common/text.hpp leaves out the vertical tab:
// a browser reads "a\vb" as one attribute value, not two.
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

template <std::size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return beast::iequals(word, w); });
}

// Whether a rel attribute's value names a relation the browser fetches or connects for.
bool fetchedRel(std::string_view rel) {
  std::size_t pos = 0;
  while (pos < rel.size()) {
    while (pos < rel.size() && isHtmlSpace(rel[pos])) ++pos;
    std::size_t end = pos;
    while (end < rel.size() && !isHtmlSpace(rel[end])) ++end;
    if (end > pos && oneOf(rel.substr(pos, end - pos), fetchedRels)) return true;
    pos = end;
  }
  return false;
}

// A tag's attributes, as written: name=value pairs (quoted, unquoted or bare names).
struct Attributes {
  std::string_view name;
  std::string_view src, href, rel, poster, loading;
};

Attributes parseTag(std::string_view t) {
  Attributes a;
  std::size_t i = 0;
  while (i < t.size() && !isHtmlSpace(t[i]) && t[i] != '/') ++i;
  a.name = t.substr(0, i);
  while (i < t.size()) {
    while (i < t.size() && (isHtmlSpace(t[i]) || t[i] == '/')) ++i;
    const std::size_t nameStart = i;
    while (i < t.size() && !isHtmlSpace(t[i]) && t[i] != '=' && t[i] != '/') ++i;
    const std::string_view name = t.substr(nameStart, i - nameStart);
    while (i < t.size() && isHtmlSpace(t[i])) ++i;
    std::string_view value;
    if (i < t.size() && t[i] == '=') {
      ++i;
      while (i < t.size() && isHtmlSpace(t[i])) ++i;
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
        const char quote = t[i++];
        const std::size_t end = std::min(t.find(quote, i), t.size());
        value = t.substr(i, end - i);
        i = end + 1;
      } else {
        const std::size_t start = i;
        while (i < t.size() && !isHtmlSpace(t[i])) ++i;
        value = t.substr(start, i - start);
      }
    }
    if (name.empty()) {
      ++i;  // a stray '=' or quote
      continue;
    }
    for (auto [field, attr] :
         {std::pair{&a.src, "src"}, std::pair{&a.href, "href"}, std::pair{&a.rel, "rel"},
          std::pair{&a.poster, "poster"}, std::pair{&a.loading, "loading"}}) {
      if (field->empty() && beast::iequals(name, attr)) *field = value;
    }
  }
  return a;
}

// Whether the address begins with a scheme ("data:", "http:"...), which a relative one never does.
bool hasScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return url.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
}

// The host of an https:// or scheme-relative address on port 443, `own` for a relative one;
// empty for any other.
std::string siteOf(std::string_view url, const std::string& own) {
  while (!url.empty() && isHtmlSpace(url.front())) url.remove_prefix(1);
  constexpr std::string_view https = "https://";
  if (url.size() >= https.size() && beast::iequals(url.substr(0, https.size()), https)) {
    url.remove_prefix(https.size());
  } else if (url.starts_with("//") || url.starts_with("\\\\")) {
    url.remove_prefix(2);
  } else if (url.empty() || hasScheme(url)) {
    return {};
  } else {
    return own;
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) return {};
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") return {};
  std::string host = toLower(authority.substr(0, colon));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return validHostName(host) ? host : std::string();
}

}  // namespace

LinkedSiteScan::LinkedSiteScan(std::string host, std::size_t limit)
    : host_(toLower(hostOnly(host))), limit_(limit) {}

std::vector<LinkedPart> LinkedSiteScan::feed(std::string_view bytes) {
  std::vector<LinkedPart> out;
  if (!open()) return out;
  bytes = bytes.substr(0, limit_ - seen_);
  seen_ += bytes.size();
  std::string text = std::move(tail_);
  tail_.clear();
  // What was kept holds no '>': a page that comes a byte at a time is not searched again.
  const std::size_t searched = text.size();
  text.append(bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (skipping_) {
      const std::size_t gt = text.find('>', pos);
      if (gt == std::string::npos) return out;
      skipping_ = false;
      pos = gt + 1;
      continue;
    }
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string::npos) break;
    const std::size_t gt = text.find('>', std::max(lt + 1, searched));
    if (gt == std::string::npos) {
      if (text.size() - lt > maxTag) {
        skipping_ = true;
        return out;
      }
      tail_.assign(text, lt);
      return out;
    }
    if (gt - lt > maxTag) {
      pos = gt + 1;
      continue;
    }
    tag(std::string_view(text).substr(lt + 1, gt - lt - 1), out);
    pos = gt + 1;
  }
  return out;
}

void LinkedSiteScan::tag(std::string_view text, std::vector<LinkedPart>& out) {
  const Attributes a = parseTag(text);
  if (beast::iequals(a.name, "link")) {
    if (fetchedRel(a.rel)) add(a.href, out);
    return;
  }
  // A lazy image or frame is fetched only if the reader scrolls to it.
  if (!oneOf(a.name, srcTags) || beast::iequals(a.loading, "lazy")) return;
  add(a.src, out);
  if (beast::iequals(a.name, "video")) add(a.poster, out);
}

void LinkedSiteScan::add(std::string_view url, std::vector<LinkedPart>& out) {
  std::string site = siteOf(url, host_);
  if (site.empty()) return;
  auto it =
      std::find_if(found_.begin(), found_.end(), [&](const auto& f) { return f.first == site; });
  if (it == found_.end()) {
    if (found_.size() >= maxSites) return;
    it = found_.insert(found_.end(), {site, 0});
  }
  if (it->second >= maxParts) return;
  out.push_back({std::move(site), ++it->second});
}

}  // namespace fenra::bridge
