// The zone filter: zones that are, or lie under, a public suffix of the internet are refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::authority {

struct DroppedZone {
  std::string Zone;    // as given to the filter
  std::string Suffix;  // the public suffix it collides with
  // "alpha.co.uk (refused: co.uk is a public suffix in the <version> list snapshot)"
  std::string String() const;
};

// The shortest public suffix that is the name or one of its parents; found is false when none.
struct Collision {
  std::string suffix;
  bool found = false;
};
Collision PublicSuffixCollision(std::string_view name);

struct FilteredZones {
  std::vector<std::string> kept;
  std::vector<DroppedZone> dropped;
};
FilteredZones filterPublicSuffixZones(const std::vector<std::string>& zones);

// Empty when nothing was dropped; otherwise the note in the tag's language (English fallback).
std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped, std::string_view lang);

// The "// VERSION:" of the compiled-in list; empty when it has none.
const std::string& publicSuffixListVersion();

}  // namespace fenra::authority
