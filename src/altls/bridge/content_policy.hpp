// The Content-Security-Policy of the local pages and the error page, built as directives and
// their sources rather than spliced text, so that a page adds what it loads without closing
// another directive's quote.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::bridge {

class ContentPolicy {
 public:
  // Adds the sources (as the header spells them: "'self'", "data:") to the directive; a
  // directive named for the first time goes after the others.
  ContentPolicy& allow(std::string_view directive, std::initializer_list<std::string_view> sources);
  // The header's value: "default-src 'none'; img-src data: blob:".
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

// Where every page starts: nothing loads, inline styles apply, and only the scripts that carry
// this response's nonce run.
ContentPolicy pagePolicy(std::string_view nonce);

// The error page's: no script at all, since it is shown at the site's own address, and the
// pictures it carries inline.
ContentPolicy errorPagePolicy();

}  // namespace fenra::bridge
