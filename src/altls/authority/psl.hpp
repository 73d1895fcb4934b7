// The zone filter: zones that are, or lie under, a public suffix of the internet are refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fenra::authority {

struct DroppedZone {
  std::string Zone;    // as given to the filter
  std::string Suffix;  // the public suffix it collides with
  // "<zone> (refused: <suffix> is a public suffix in the <version> list snapshot)", "undated"
  // in place of the version when the list has none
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

// The compiled-in list text, exactly as the build found it.
std::string_view publicSuffixListText();

// The parsed form of a list, and the steps the functions above are made of; the compiled-in
// list is parsed once, on first use.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
struct PublicSuffixRules {
  TextSet rules;       // plain rules, lower-cased (co.uk)
  TextSet wildcards;   // "*.ck" stored as ck
  TextSet exceptions;  // "!www.ck" stored as www.ck
};
PublicSuffixRules parsePublicSuffixList(std::string_view text);
std::string publicSuffixVersionOf(std::string_view text);
Collision matchPublicSuffix(const PublicSuffixRules& rules, std::string_view name);

}  // namespace fenra::authority
