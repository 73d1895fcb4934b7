// Links of an HTML page to its own site written as absolute https:// addresses, found in the
// bytes of the page as they pass on to the browser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::bridge {

// Up to three https:// links to the host itself (or a longer name starting with it), as written.
std::vector<std::string> absoluteSelfLinks(std::string_view bytes, std::string_view host);

// The same search over a page that arrives a piece at a time: a link split between two pieces
// is found as in one. Looks at the first `limit` bytes of the page; keeps only what may still
// become part of a link.
class SelfLinkScan {
 public:
  SelfLinkScan(std::string host, std::size_t limit) : host_(std::move(host)), limit_(limit) {}

  void feed(std::string_view bytes);
  // The page ended (or will not be looked at further): the links found.
  const std::vector<std::string>& finish();
  // Whether more bytes could change what finish gives.
  bool open() const { return !done_ && links_.size() < 3 && seen_ < limit_; }

 private:
  std::string host_;
  std::size_t limit_;
  std::size_t seen_ = 0;
  std::string tail_;  // the end of what was fed that a link may still begin in
  std::vector<std::string> links_;
  bool done_ = false;
};

}  // namespace fenra::bridge
