#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

const pageLanguage* const* pageLanguages() {
  static const pageLanguage* const table[pageLanguageCount] = {&langEN, &langRU, &langDE,
                                                               &langES, &langPL, &langCS};
  return table;
}

const pageLanguage* findLanguage(std::string_view code) {
  for (std::size_t i = 0; i < pageLanguageCount; ++i) {
    if (pageLanguages()[i]->Code == code) return pageLanguages()[i];
  }
  return nullptr;
}

const pageLanguage& languageFor(std::string_view code) {
  const pageLanguage* l = findLanguage(code);
  return l ? *l : langEN;
}

}  // namespace fenra::pages
