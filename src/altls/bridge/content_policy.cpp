/*
 * Collects directives with their sources and joins them into a Content-Security-Policy value, in
 * the order they were first allowed. Both pages start from the same closed policy and open one
 * more kind of source.
 */
#include "altls/bridge/content_policy.hpp"

#include <algorithm>
#include <iterator>

namespace fenra::bridge {

ContentPolicy& ContentPolicy::allow(std::string_view directive,
                                    std::initializer_list<std::string_view> sources) {
  auto it = std::find_if(directives_.begin(), directives_.end(),
                         [&](const auto& d) { return d.first == directive; });
  // A repeated directive extends its first entry, because browsers ignore a second directive of
  // the same name.
  if (it == directives_.end()) {
    directives_.emplace_back(std::string(directive), std::vector<std::string>{});
    it = std::prev(directives_.end());
  }
  for (auto s : sources) it->second.emplace_back(s);
  return *this;
}

std::string ContentPolicy::text() const {
  std::string out;
  for (const auto& [name, sources] : directives_) {
    // The shared base reads: default-src 'none'; style-src 'unsafe-inline'.
    if (!out.empty()) out.append("; ");
    out.append(name);
    for (const auto& s : sources) {
      out.push_back(' ');
      out.append(s);
    }
  }
  return out;
}

namespace {

// Nothing loads, and the page's inline styles apply.
ContentPolicy onlyInlineStyles() {
  ContentPolicy p;
  p.allow("default-src", {"'none'"}).allow("style-src", {"'unsafe-inline'"});
  return p;
}

}  // namespace

ContentPolicy pagePolicy(std::string_view nonce) {
  // The joined string is a temporary, which is enough because allow() copies each source before
  // returning.
  return onlyInlineStyles().allow("script-src", {"'nonce-" + std::string(nonce) + "'"});
}

// Scripts stay blocked here, since script-src falls back to default-src.
ContentPolicy errorPagePolicy() { return onlyInlineStyles().allow("img-src", {"data:"}); }

}  // namespace fenra::bridge
