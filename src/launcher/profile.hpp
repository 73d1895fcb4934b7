// The browser's profile and command line: which pages open at start, pinning toolbar buttons
// in the preference files, and the arguments that point the browser at the bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/builtin.hpp"
#include "launcher/layout.hpp"

namespace fenra::launcher {

// Our own toolbar extension and the Chromium Web Store extension.
using builtin::toolbarExtensionId;
inline constexpr std::string_view webStoreExtensionId = "ocaahdebbfolfmndjeplogmgcagdmblk";

// The id the browser gives an unpacked extension whose manifest "key" is this (standard Base64
// of the DER public key): the first 32 hex digits of its SHA-256, each written as a letter a-p.
// Empty when the key is not Base64.
std::string extensionIdFromKey(std::string_view base64Key);

// The check page: https, the check host, path "/".
std::string checkPageURL();

// session.restore_on_startup of a preference file. Nothing when the file cannot be read, is not
// valid JSON, has a value of the wrong type anywhere on that path, or lacks the value (or holds
// null).
std::optional<long long> restoreOnStartup(const std::string& file);

// The pages to open at start: none when the user chose to continue where they left off (1) or
// a set of pages (4), judged by "Secure Preferences" first, then "Preferences"; otherwise the
// check page.
std::vector<std::string> startURLs(const std::string& profileDir);

// Adds the id to extensions.pinned_extensions of the preference file (first, or last when
// atEnd), unless it is there already, in which case the file is not touched. Every other value
// of the file is kept: numbers keep their exact text. The file is rewritten as compact JSON
// with object members in sorted key order, through "<file>.fenra-tmp" and a rename, so the
// old file stays whole on any error. A missing file counts as an empty object; a document that
// is not a JSON object gives an error beginning "unreadable preferences: ".
Status pinExtension(const std::string& file, std::string_view id, bool atEnd);

// The browser's arguments (the program not included), in this order: profile folder, PAC
// address, the accept list of the device authority's key digests with --test-type (only with
// digests), no first-run and default-browser prompts, the Web Store's install handling (only
// when web-store/manifest.json exists), the unpacked extensions, the start pages.
std::vector<std::string> chromiumArgs(const std::string& pac,
                                      const std::vector<std::string>& keyDigests,
                                      const std::vector<std::string>& startPages, const Layout& l);

}  // namespace fenra::launcher
