// Record owners as a zone's contract keeps them: relative to the zone's name, and, for key
// records, behind the "_443._tcp" label pair. Every reader of a zone's records (the catalogue,
// the guard against floods of names) decides with these, so they agree on which name an owner
// gives a record or a key to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenra::sources {

// The full name of a record owner relative to a zone: lower case, one trailing dot dropped; an
// empty owner or a lone dot names the zone itself.
std::string fullName(std::string_view owner, std::string_view zoneName);

// The name whose key record an owner holds, when it holds one: "_443._tcp." and "_443._tcp" name
// the zone's own key, "_443._tcp.www" (or "_443._tcp.www.") the key of www below it, in any
// case. Registries write the zone's own key both with and without the dot, so a reader that
// took only one form would call a published key missing.
std::optional<std::string> keyedName(std::string_view owner, std::string_view zoneName);

// The key a zone's contract keeps a record of a full owner name under, "relative owner,TYPE":
// "_443._tcp.www,TLSA" for the key of www.shop.zarn in the zone shop.zarn, "www,A" for its
// address. The zone's own records are written with the trailing dot registries use for them
// (".,A", "_443._tcp.,TLSA"), which the registry's resolve reads as the same owner.
std::string recordKey(std::string_view owner, std::string_view zoneName, std::string_view type);

}  // namespace fenra::sources
