// What the browser is told when a site cannot be delivered: a diagnosis by error kind and the
// page that explains it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fenra::bridge {

struct Diagnosis {
  std::string Code;  // short identifier, never shown
  std::string Site;  // the host, or "(unknown site)"
  std::string Title;
  std::string Explanation;
  std::string Advice;
  Error Err;
};

// Sorts the error by its kind; zoneListStale turns a missing key into "update the app".
Diagnosis Diagnose(std::string_view host, const Error& err, bool zoneListStale);

// The error page for a diagnosis: a complete HTML document with the four values escaped.
std::string errorPageHTML(const Diagnosis& d);

// The status and headers every error page is sent with.
inline constexpr unsigned errorPageStatus = 502;
inline constexpr std::string_view errorPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view errorPageCacheControl = "no-store";

// HTML-escapes &, ', <, > and ".
std::string htmlEscape(std::string_view s);

}  // namespace fenra::bridge
