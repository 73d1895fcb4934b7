// What the browser is told when a site cannot be delivered: a diagnosis by error kind and the
// page that explains it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fenra::bridge {

struct Diagnosis {
  std::string Code;  // short identifier, never shown
  std::string Site;  // the host, or "(unknown site)"
  std::string Title;
  std::string Explanation;
  std::string Advice;
  Error Err;
  // Whose fault it is: 400 for a request the bridge cannot make sense of (no site name, a
  // malformed upload), 502 for everything that went wrong on the way to the site.
  unsigned Status = 502;
};

// Sorts the error by its kind; zoneListStale turns a missing key into "update the app". An empty
// host is a request that named no site.
Diagnosis Diagnose(std::string_view host, const Error& err, bool zoneListStale);

// Every diagnosis with its English texts, in the order they are tried (the last matches
// anything). The pages hold each one's translations by its code.
struct DiagnosisTexts {
  std::string_view Code, Title, Explanation, Advice;
};
std::vector<DiagnosisTexts> diagnosisTexts();

// The error page for a diagnosis: a complete HTML document with the four values escaped, in
// English. The service renders its translated pages instead (ErrorPageFn).
std::string errorPageHTML(const Diagnosis& d);

// The page for a diagnosis in the reader's language: the host the request named (empty when it
// named none) and the browser's Accept-Language header.
using ErrorPageFn = std::function<std::string(const Diagnosis& d, std::string_view host,
                                              std::string_view acceptLanguage)>;

// The headers every error page is sent with (and errorPagePolicy, content_policy.hpp).
inline constexpr std::string_view errorPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view errorPageCacheControl = "no-store";

// HTML-escapes &, ', <, > and ".
std::string htmlEscape(std::string_view s);

}  // namespace fenra::bridge
