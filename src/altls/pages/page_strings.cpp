/*
 * Looks up a language's text table by its code, scanning a fixed list of pointers to tables
 * defined elsewhere.
 */
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

const PageLanguage* const* pageLanguages() {
  // Needs pageLanguageCount entries: a missing one would be a null pointer that findLanguage
  // dereferences.
  static const PageLanguage* const table[pageLanguageCount] = {&langEN, &langRU, &langDE,
                                                               &langES, &langPL, &langCS};
  return table;
}

const PageLanguage* findLanguage(std::string_view code) {
  for (std::size_t i = 0; i < pageLanguageCount; ++i) {
    if (pageLanguages()[i]->Code == code) return pageLanguages()[i];
  }
  return nullptr;
}

const PageLanguage& languageFor(std::string_view code) {
  const PageLanguage* l = findLanguage(code);
  return l ? *l : langEN;
}

}  // namespace fenra::pages
