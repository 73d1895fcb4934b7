// The sites a page loads its parts from, found in the page's tags as it passes: a browser asks
// for them only once it has parsed its way to them (after the style sheets and scripts before
// them), and opens its further connections to them only then, so a bridge that reads the tags
// first can have them looked up and dialled by that time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::bridge {

// A part of a page: the site it comes from, and which of the page's parts on that site this is
// (1 for the first).
struct LinkedPart {
  std::string site;
  std::size_t part = 1;
  bool operator==(const LinkedPart&) const = default;
};

// Reads a page a piece at a time. Only what the browser fetches by itself counts: the src of
// img, script, iframe, source, video, audio, embed and track (and a video's poster), and the
// href of a link tag that loads or connects (stylesheet, preload, modulepreload, preconnect,
// dns-prefetch, icon). Links the reader may never follow (<a href>) and lazy images and
// frames (loading=lazy) do not. Relative addresses
// are parts on the page's own site; of absolute ones only https:// and scheme-relative
// addresses on port 443 (the port the browser's proxy serves) count.
class LinkedSiteScan {
 public:
  static constexpr std::size_t maxSites = 8;
  // A site is told once for each of its first parts, up to this many: the connections a
  // browser will open to it for them.
  static constexpr std::size_t maxParts = 4;
  // A tag longer than this is skipped (a page's real tags are far shorter).
  static constexpr std::size_t maxTag = 4096;

  // host: the page's own site; limit: how much of the page is read.
  LinkedSiteScan(std::string host, std::size_t limit);

  // The parts these bytes name (their sites in lower case, without a port or a final dot, each
  // a valid host name), up to maxParts a site and maxSites sites.
  std::vector<LinkedPart> feed(std::string_view bytes);
  // Whether more bytes are read.
  bool open() const { return seen_ < limit_; }

 private:
  void tag(std::string_view text, std::vector<LinkedPart>& out);
  void add(std::string_view url, std::vector<LinkedPart>& out);

  std::string host_;
  std::size_t limit_;
  std::size_t seen_ = 0;
  std::string tail_;       // an unfinished tag at the end of what was fed
  bool skipping_ = false;  // inside a tag longer than maxTag, until its '>'
  std::vector<std::pair<std::string, std::size_t>> found_;  // each site, and its parts told
};

}  // namespace fenra::bridge
