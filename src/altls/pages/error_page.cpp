#include "altls/pages/error_page.hpp"

#include <ctemplate/template.h>

#include "altls/pages/page_frame.hpp"
#include "common/text.hpp"

namespace fenra::pages {

DiagnosisStrings diagnosisIn(const PageLanguage& lang, std::string_view code) {
  for (const auto& d : lang.Errors.Diagnoses) {
    if (d.Code == code) return d;
  }
  const auto texts = bridge::diagnosisTexts();
  auto english = texts.back();  // the last one matches anything
  for (const auto& t : texts) {
    if (t.Code == code) english = t;
  }
  return {english.Code, std::string(english.Title), std::string(english.Explanation),
          std::string(english.Advice)};
}

std::string errorPage(const bridge::Diagnosis& d, std::string_view host,
                      std::string_view acceptLanguage, std::string_view checkHost) {
  // The service refuses to start without its templates; should a caller have skipped that
  // check, the reason stands in for the page rather than an ended program.
  if (auto st = loadTemplates(); !st) return st.error().message();
  PageRequest req;
  req.target = "/";  // a query on the site's address is the site's, not ours
  req.acceptLanguage = std::string(acceptLanguage);
  const PageLanguage& lang = languageFor(statusLang(req));
  const DiagnosisStrings t = diagnosisIn(lang, d.Code);
  ctemplate::TemplateDictionary dict("error");
  dict.SetValue("LANG", std::string(lang.Code));
  dict.SetValue("TITLE", t.Title);
  dict.SetValue("SITE", host.empty() ? lang.Errors.UnknownSite : std::string(host));
  dict.SetValue("EXPLANATION", t.Explanation);
  dict.SetValue("ADVICE", t.Advice);
  // An error text carries what sites and providers said: control characters are shown, not kept.
  dict.SetValue("DETAIL", replaceInvalidUtf8(d.Err.message(), true));
  dict.AddIncludeDictionary("STYLE")->SetFilename("style");
  if (!checkHost.empty() && !host.empty()) {
    auto* link = dict.AddSectionDictionary("CHECK");
    link->SetValue("CHECK_HOST", std::string(checkHost));
    link->SetValue("NAME", std::string(host));
    link->SetValue("CHECK_LINK", lang.Errors.CheckLink);
  }
  std::string out;
  ctemplate::ExpandTemplate("error", ctemplate::STRIP_BLANK_LINES, &dict, &out);
  return out;
}

}  // namespace fenra::pages
