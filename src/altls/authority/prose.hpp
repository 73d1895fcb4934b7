// The texts of the trusted mode in six languages.
#pragma once

#include <string>
#include <string_view>

namespace fenra::authority {

// The prose language of a language tag: cs, de, en, es, pl or ru; en otherwise.
std::string ProseLang(std::string_view tag);
// A text of the prose table in the language (English when that text is missing); empty text
// for an unknown key.
std::string say(std::string_view key, std::string_view lang);

}  // namespace fenra::authority
