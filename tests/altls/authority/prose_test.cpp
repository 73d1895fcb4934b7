/*
 * Checks the message texts kept in six languages and the step that reduces a locale tag to one of
 * those languages. A shared table of keys is run through each language and compared with the
 * English text, which is also the fallback, so a translation equal to English counts as missing. A
 * second set of checks pins exact English wording and the empty result for unknown keys.
 */
#include "altls/authority/prose.hpp"

#include <gtest/gtest.h>

namespace fenra::authority {
namespace {

const std::string_view kKeys[] = {
    "consent_1",
    "consent_2",
    "consent_limit_head",
    "consent_limit_tail",
    "consent_4",
    "decline",
    "removal",
    "unmeasured",
    "single_layer",
    "needs_import",
    "needs_install_again",
    "android_padlock_scope",
    "chain_privacy",
    "chain_single_endpoint",
    "dropped_zones",
    "zones_one",
    "zones_many",
    "zones_and",
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(ProseLang, ReducesTags) {
  struct Case {
    std::string_view tag;
    std::string_view want;
  };
  // The tag is trimmed, lowered and cut at its first separator, whichever that is: "de.ru_pl-cs"
  // gives "de". A tag without a separator is not shortened, so "english" falls back to "en".
  const Case cases[] = {
      {"", "en"},
      {"EN", "en"},
      {"pt-BR", "en"},
      {"cs_CZ", "cs"},
      {"ru_RU.UTF-8", "ru"},
      {"de-AT", "de"},
      {"  Pl  ", "pl"},
      {"es@euro", "es"},
      {"cs_CZ.UTF-8@x", "cs"},
      {"de.ru_pl-cs", "de"},
      {"xx", "en"},
      {"-ru", "en"},
      {"english", "en"},
      {"r", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProseLang(c.tag), c.want) << '"' << c.tag << '"';
}

TEST(Say, EveryKeyInEveryLanguage) {
  for (std::string_view key : kKeys) {
    const std::string en = say(key, "en");
    ASSERT_FALSE(en.empty()) << key;
    for (std::string_view lang : {"ru", "de", "es", "pl", "cs"}) {
      const std::string text = say(key, lang);
      EXPECT_NE(text, en) << key << " " << lang;  // a missing text falls back to English
      EXPECT_EQ(count(text, "{zones}"), count(en, "{zones}")) << key << " " << lang;
      // Texts such as consent_limit_tail open with a space because they continue a sentence; a
      // translation without it would run two words together.
      EXPECT_EQ(text.starts_with(' '), en.starts_with(' ')) << key << " " << lang;
      EXPECT_EQ(count(text, "docs/admin-zone-list.md §3"), count(en, "docs/admin-zone-list.md §3"))
          << key << " " << lang;
    }
    EXPECT_EQ(say(key, "xx"), en) << key;
    EXPECT_EQ(say(key, "RU_ru.UTF-8"), say(key, "ru")) << key;
  }
}

TEST(Say, EnglishTextsAndUnknownKeys) {
  EXPECT_EQ(say("dropped_zones", "en"),
            "public-suffix filter: dropped {zones} — the authority is not constrained to it "
            "(docs/admin-zone-list.md §3)");
  EXPECT_EQ(say("consent_limit_tail", "pt-BR"),
            " and your browser enforces that limit. It cannot be used for your bank, your email, "
            "or any other site.");
  EXPECT_EQ(say("zones_one", ""), " — currently just {zones} —");
  EXPECT_EQ(say("zones_and", "EN"), "and");
  EXPECT_EQ(say("no_such_key", "en"), "");
  EXPECT_EQ(say("", "de"), "");
}

}  // namespace
}  // namespace fenra::authority
