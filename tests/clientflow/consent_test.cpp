/*
 * Checks the text a user must agree to before the browser opens sites directly, and the errors
 * that count as the browser's own leg. The provider URLs are cut down to hosts, and the hosts
 * replace a placeholder in the text of the chosen language. The expected host list is built from
 * the same built-in providers, so the tests follow a change of those hosts, though not of their
 * number, which is fixed at three.
 */
#include "clientflow/consent.hpp"

#include <gtest/gtest.h>

#include "config/builtin.hpp"

namespace fenra::clientflow {
namespace {

using Strings = std::vector<std::string>;

// Joins the hosts with ", " in provider order, the form in which the placeholder is filled.
std::string defaultHosts() {
  std::string out;
  for (const auto& h : hostsOf(builtin::defaultProviders())) {
    out += (out.empty() ? "" : ", ") + h;
  }
  return out;
}

TEST(HostsOf, DropsSchemeAndPath) {
  EXPECT_EQ(hostsOf({"https://rpc.example/v1/key", "http://10.0.0.1:8545/", "node.example:443",
                     "https://http://twice/x", "HTTPS://upper/", "https://"}),
            (Strings{"rpc.example", "10.0.0.1:8545", "node.example:443", "twice", "HTTPS:", ""}));
  EXPECT_EQ(hostsOf({}), Strings{});
}

TEST(FillHosts, ReplacesEveryPlaceholderWithTheDefaultProviders) {
  const std::string hosts = defaultHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hostsOf(builtin::defaultProviders()).size(), 3u);
  EXPECT_EQ(fillHosts({"a {hosts} b {hosts}", "none", "{hosts"}),
            (Strings{"a " + hosts + " b " + hosts, "none", "{hosts"}));
}

TEST(BrowserConsent, EnglishTextAndEveryLanguage) {
  const Strings english = {
      "Fenra Browser opens Fenra Internet sites straight from this device. That has three "
      "prices:",
      "1. The site sees your real address.",
      "2. Your network can see which Fenra Internet sites you open: the name travels in the clear "
      "when the connection starts.",
      "3. The blockchain providers the browser asks (" + defaultHosts() +
          ") see which names you look up, from your real address.",
      "It is not a way around censorship: on networks that block unknown names it does not work, "
      "and the browser will say so."};
  // An empty tag and an unsupported language fall back to English, and the region and encoding are
  // ignored.
  for (const char* tag : {"en", "", "EN_us.UTF-8", "pt-BR"}) {
    EXPECT_EQ(BrowserConsent(tag), english) << tag;
  }
  // Each translation: its own words, the numbered paragraphs in place, the hosts in the third.
  struct Case {
    const char* tag;
    const char* word;  // a word only that language's text has
  };
  for (const Case& c : {Case{"ru_RU.UTF-8", "Сайт"}, Case{"de", "Adresse"}, Case{"es-ES", "sitio"},
                        Case{"pl", "Strona"}, Case{"cs_CZ", "Web vidí"}}) {
    SCOPED_TRACE(c.tag);
    const Strings text = BrowserConsent(c.tag);
    ASSERT_EQ(text.size(), 5u);
    EXPECT_NE(text[1].find(c.word), std::string::npos) << text[1];
    for (std::size_t i = 0; i < text.size(); ++i) {
      EXPECT_NE(text[i], english[i]);
      EXPECT_EQ(text[i].find("{hosts}"), std::string::npos);
      // The introduction has index 0, so a paragraph's index equals its printed number, and the
      // hosts may appear in number 3 alone.
      EXPECT_EQ(text[i].find(defaultHosts()) != std::string::npos, i == 3) << text[i];
      EXPECT_EQ(text[i].starts_with(std::to_string(i) + ". "), i >= 1 && i <= 3) << text[i];
    }
  }
}

TEST(IsBrowserLeg, RefusedOrClosedAnywhereInTheChain) {
  struct Case {
    Error err;
    bool want;
  };
  // The kind is found through wrapping and in a joined error, even when another kind comes first.
  // The last case shows that equal text is not enough.
  const Case cases[] = {
      {Error(kinds::Refused), true},
      {Error(kinds::Closed), true},
      {errorf("%w: handshake with %s", Error(kinds::Closed), "a.zarn"), true},
      {Error("both", {Error(kinds::NoAnswer), errorf("%w: x", Error(kinds::Refused))}), true},
      {Error(kinds::Cancelled), false},
      {Error(kinds::KeyMismatch), false},
      {Error(std::string(kinds::Refused.message)), false},  // same text, no kind
  };
  for (const auto& c : cases) EXPECT_EQ(isBrowserLeg(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace fenra::clientflow
