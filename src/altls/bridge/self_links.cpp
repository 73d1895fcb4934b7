#include "altls/bridge/self_links.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace fenra::bridge {

namespace {

namespace beast = boost::beast;

constexpr std::string_view scheme = "https://";
constexpr std::size_t maxLinks = 3;
// A link still open at the end of what arrived is kept up to this length; a longer one is taken
// as it is.
constexpr std::size_t maxOpenLink = 8192;

// Adds the links in bytes to `links`. With `final`, a link runs to the end of bytes when nothing
// ends it; otherwise the search stops at a link or scheme that may go on in the next bytes, and
// the offset where it begins is returned (the size of bytes when nothing is open).
std::size_t scanLinks(std::string_view bytes, std::string_view host, bool final,
                      std::vector<std::string>& links) {
  std::size_t pos = 0;
  while (links.size() < maxLinks) {
    // "://" is rare in a page, so the search runs at memchr's pace; each one found is checked
    // for the scheme before it and the host after it, without regard to case.
    const std::size_t sep = bytes.find("://", pos);
    if (sep == std::string_view::npos) break;
    pos = sep + 3;
    if (sep < 5 || !beast::iequals(bytes.substr(sep - 5, scheme.size()), scheme)) continue;
    const std::size_t hit = sep - 5;
    if (!final && bytes.size() - pos < host.size()) return hit;
    if (!beast::iequals(bytes.substr(pos, host.size()), host)) continue;
    std::size_t end = bytes.find_first_of(std::string_view("\"'<> )\n\r\t", 10), hit);
    if (end == std::string_view::npos) {
      if (!final) return hit;
      end = bytes.size();
    }
    links.emplace_back(bytes.substr(hit, end - hit));
    pos = end;
  }
  if (links.size() >= maxLinks) return bytes.size();
  // The start of a scheme may sit at the very end.
  return std::max(pos, bytes.size() - std::min(bytes.size(), scheme.size() - 1));
}

}  // namespace

std::vector<std::string> absoluteSelfLinks(std::string_view bytes, std::string_view host) {
  std::vector<std::string> links;
  if (host.empty()) return links;
  scanLinks(bytes, host, true, links);
  return links;
}

void SelfLinkScan::feed(std::string_view bytes) {
  if (!open() || host_.empty()) return;
  bytes = bytes.substr(0, limit_ - seen_);
  seen_ += bytes.size();
  std::string text = std::move(tail_);
  text.append(bytes);
  std::size_t keep = scanLinks(text, host_, false, links_);
  if (text.size() - keep > maxOpenLink) {
    scanLinks(std::string_view(text).substr(keep), host_, true, links_);
    keep = text.size();
  }
  tail_.assign(text, keep);
}

const std::vector<std::string>& SelfLinkScan::finish() {
  if (!done_) {
    done_ = true;
    if (!host_.empty() && links_.size() < maxLinks) scanLinks(tail_, host_, true, links_);
    tail_.clear();
  }
  return links_;
}

}  // namespace fenra::bridge
