// The error page as the reader's browser asks for it: the diagnosis in the first of its
// languages that the pages speak, in the look of the local pages.
#pragma once

#include <string>
#include <string_view>

#include "altls/bridge/diagnosis.hpp"
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// The texts of a diagnosis in a language: its translation, else the English ones.
DiagnosisStrings diagnosisIn(const PageLanguage& lang, std::string_view code);

// The page for a diagnosis. It is shown at the site's own address, so only the browser's
// Accept-Language chooses the language (the pages' cookie is not sent there) and it runs no
// script: the theme follows the system. checkHost, when not empty, is where the check page is
// served; the page links to the name's entry there.
std::string errorPage(const bridge::Diagnosis& d, std::string_view host,
                      std::string_view acceptLanguage, std::string_view checkHost);

}  // namespace fenra::pages
