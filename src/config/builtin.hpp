// The values the program is built with: zones, reserved hosts, the proxy address and the chain
// defaults. Everything else that names one of these reads it from here.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::builtin {

// The namespace's top-level zones, in order; "fenra" is the product's own zone.
inline constexpr std::array<std::string_view, 3> zones{"zarn", "fenra", "zrn"};
std::vector<std::string> zoneList();

inline constexpr std::string_view checkHost = "check.fenra";
inline constexpr std::string_view sitesHost = "sites.fenra";
inline constexpr std::string_view settingsHost = "settings.fenra";
// Our own toolbar extension: its id follows from the public key in extension/manifest.json.
inline constexpr std::string_view toolbarExtensionId = "njpokpjejdkmmkjdmmnhnnhpgfadjhfb";
inline constexpr std::string_view homeHost = "home.fenra";
// Whether a host-only name is one of the bridge's own page hosts (check, sites, settings) or a
// name below one: whoever registers such a name on the chain must never get it listed or served,
// or a page of theirs would stand where the user expects one of this computer.
bool pageHost(std::string_view host);

inline constexpr std::string_view proxyHost = "127.0.0.1";
inline constexpr unsigned short proxyPort = 47101;

// Sepolia block explorer the pages link to, without a trailing slash.
inline constexpr std::string_view explorerBase = "https://sepolia.etherscan.io";

// The chain providers and registry used when the user configured none (set at build time).
std::vector<std::string> defaultProviders();
std::string defaultRegistry();

}  // namespace fenra::builtin
