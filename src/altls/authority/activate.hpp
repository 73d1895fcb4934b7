// Which authority the bridge gets at start-up: one for the trusted (padlock) mode, one for the
// in-app browser, and the notes that explain a missing or outdated installation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/local_ca.hpp"

namespace fenra::authority {

// How a platform gets the root into its trust: installed by us, imported by the user, or not at
// all (the trusted mode is not offered there).
enum class TrustClass { None, Install, Import };
TrustClass trustClassOf(std::string_view platform);

// Receives one line of text; an empty function drops the lines.
using LogFn = std::function<void(const std::string&)>;

// The authority for the trusted mode, or null when that mode cannot be used now. Never creates
// an authority; may replace one whose zones changed.
std::shared_ptr<LocalCA> TrustedCA(const std::string& stateDir,
                                   const std::vector<std::string>& zones, std::string_view platform,
                                   const LogFn& log);
// The authority for the in-app browser, created when missing; null when it cannot be opened.
std::shared_ptr<LocalCA> OwnBrowserCA(const std::string& stateDir,
                                      const std::vector<std::string>& zones, const LogFn& log);

// Why the padlock is missing.
std::string NeedsInstallNoteFor(std::string_view platform, bool neverInstalled);

}  // namespace fenra::authority
