/*
 * Tests the check of zone names against the public suffix list, from parsing the list's text to
 * matching a name, splitting zones into kept and dropped, and wording the note about the dropped
 * ones. Matching is tried both on the list compiled into the program and on a small fixture,
 * through one shared helper. The compiled-in list is parsed once, on first use, so the threaded
 * test has to come first to meet it unparsed.
 */
#include "altls/authority/psl.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace fenra::authority {
namespace {

// First in this file so that, run alone (as ctest runs each test), it is the first use of the
// compiled-in list in the process: every thread races into the one-time parse.
TEST(PublicSuffixCollision, FirstUseFromManyThreads) {
  constexpr int kThreads = 8;
  // The latch holds each thread until all eight have arrived, so the first lookups start as close
  // together as possible; without it the first thread could finish parsing before the last one
  // exists.
  std::latch start(kThreads);
  std::vector<Collision> got(kThreads);
  std::vector<std::string> versions(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Odd threads ask for a plain rule and even ones for a wildcard rule. Each writes to its own
      // element of vectors sized beforehand, so the test itself needs no lock.
      got[i] = PublicSuffixCollision(i % 2 ? "shop.alpha.com" : "x.alpha.ck");
      versions[i] = publicSuffixListVersion();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(got[i].found) << i;
    EXPECT_EQ(got[i].suffix, i % 2 ? "com" : "alpha.ck") << i;
    EXPECT_EQ(versions[i], versions[0]);
  }
}

struct CollisionCase {
  std::string_view name;
  std::string_view suffix;  // empty: no collision
};

// A null rules pointer selects the compiled-in list; otherwise the given rules are matched
// directly. An empty expected suffix stands for no collision, so found and suffix are checked from
// one column.
void expectCollisions(const PublicSuffixRules* rules, std::initializer_list<CollisionCase> cases) {
  for (const auto& c : cases) {
    const Collision got = rules ? matchPublicSuffix(*rules, c.name) : PublicSuffixCollision(c.name);
    EXPECT_EQ(got.found, !c.suffix.empty()) << '"' << c.name << '"';
    EXPECT_EQ(got.suffix, c.suffix) << '"' << c.name << '"';
  }
}

// Names whose rules are the same in the shared snapshot and in Debian's publicsuffix package.
TEST(PublicSuffixCollision, CompiledInList) {
  // The shortest listed suffix wins: alpha.co.uk reports uk, since uk is a rule itself, while the
  // fixture further down has no uk rule and reports co.uk. Outer spaces and dots are dropped and
  // case is folded, Cyrillic included, before matching; a name with nothing left after that
  // passes.
  expectCollisions(nullptr, {
                                {"zarn", ""},  // single labels the list does not name pass
                                {"fenra", ""},
                                {"zrn", ""},
                                {"com", "com"},
                                {"alpha.com", "com"},  // the shortest suffix, not alpha.com
                                {"shop.alpha.com", "com"},
                                {"alpha.co.uk", "uk"},
                                {"alpha.ck", "alpha.ck"},  // *.ck
                                {"ck", ""},                // named only through its wildcard
                                {"www.ck", ""},            // !www.ck beats *.ck
                                {"shop.www.ck", ""},
                                {"city.kawasaki.jp", "jp"},  // the exception never gets a say
                                {" COM.", "com"},
                                {"..Alpha.COM..", "com"},
                                {"\tshop.CK\n", "shop.ck"},
                                {"a..com", "com"},
                                {"рф", "рф"},  // rules in their own script
                                {"ПРИМЕР.РФ", "рф"},
                                {"", ""},
                                {" . ", ""},
                                {"...", ""},
                            });
}

// The fixture gathers the format's oddities: an indented rule with trailing blanks and a CRLF
// ending, upper case, text after a rule, a rule in Chinese script, both sections, and a last line
// without a newline.
const char kFixture[] =
    "// A small list in the published format.\n"
    "// VERSION: 2026-01-02_03-04-05_UTC\n"
    "\n"
    "// ===BEGIN ICANN DOMAINS===\n"
    "co.uk\n"
    "  *.ck   \r\n"
    "!www.ck\n"
    "UPPER.Example this text after the rule is ignored\n"
    "公司.cn\n"
    "// ===END ICANN DOMAINS===\n"
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "hosting.example\n"
    "*.wild.example\n"
    "// ===END PRIVATE DOMAINS===";

TEST(PublicSuffixRules, ParseAndMatch) {
  const PublicSuffixRules rules = parsePublicSuffixList(kFixture);
  EXPECT_EQ(rules.rules, (TextSet{"co.uk", "upper.example", "公司.cn", "hosting.example"}));
  // Wildcards are stored without their "*." and exceptions without their "!", so the bare parent
  // name is what a lookup finds. A parent listed this way is not a suffix itself, which is why
  // wild.example passes below.
  EXPECT_EQ(rules.wildcards, (TextSet{"ck", "wild.example"}));
  EXPECT_EQ(rules.exceptions, (TextSet{"www.ck"}));
  // A wildcard takes in exactly one more label: a.b.wild.example collides through b.wild.example,
  // not through the whole name.
  expectCollisions(&rules, {
                               {"uk", ""},  // no default rule, even at the top
                               {"alpha.co.uk", "co.uk"},
                               {"alpha.ck", "alpha.ck"},
                               {"www.ck", ""},
                               {"a.www.ck", ""},
                               {"example", ""},
                               {"site.upper.example", "upper.example"},
                               {"site.hosting.example", "hosting.example"},  // private section
                               {"wild.example", ""},
                               {"a.b.wild.example", "b.wild.example"},
                               {"x.公司.CN", "公司.cn"},
                           });
}

TEST(PublicSuffixRules, VersionScan) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The version is taken from the first matching comment ahead of any rule, with its blanks and
  // carriage return trimmed. The slashes must be followed by a space, and a version line after the
  // rule "com" no longer counts.
  const Case cases[] = {
      {kFixture, "2026-01-02_03-04-05_UTC"},
      {"\n  // VERSION:   spaced out \r\n// VERSION: second\n", "spaced out"},
      {"// header\n//VERSION: no space\ncom\n", ""},
      {"// header\ncom\n// VERSION: after a rule\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(publicSuffixVersionOf(c.text), c.want) << c.text;
}

TEST(FilterPublicSuffixZones, SplitsInOrderKeepingZonesAsGiven) {
  // Bare ck is kept, because the list names it only through its wildcard, while alpha.ck falls
  // under that wildcard.
  const auto got = filterPublicSuffixZones({"zarn", " COM.", "alpha.ck", "ck", "fenra"});
  EXPECT_EQ(got.kept, (std::vector<std::string>{"zarn", "ck", "fenra"}));
  ASSERT_EQ(got.dropped.size(), 2u);
  // Zone keeps the caller's spelling, space and dot included, so the note can show what was
  // written; Suffix holds the normalised rule.
  EXPECT_EQ(got.dropped[0].Zone, " COM.");
  EXPECT_EQ(got.dropped[0].Suffix, "com");
  EXPECT_EQ(got.dropped[1].Zone, "alpha.ck");
  EXPECT_EQ(got.dropped[1].Suffix, "alpha.ck");

  const auto none = filterPublicSuffixZones({});
  EXPECT_TRUE(none.kept.empty());
  EXPECT_TRUE(none.dropped.empty());
}

TEST(DroppedZonesNote, NamesEveryDroppedZone) {
  // The compiled-in list may carry no version, and then the message says "undated"; the expected
  // text has to follow the same choice to hold for either list.
  const std::string version =
      publicSuffixListVersion().empty() ? "undated" : publicSuffixListVersion();
  const std::vector<DroppedZone> dropped = {{"alpha.co.uk", "uk"}, {"com", "com"}};
  const std::string first =
      "alpha.co.uk (refused: uk is a public suffix in the " + version + " list snapshot)";
  EXPECT_EQ(dropped[0].String(), first);
  const std::string zones =
      first + "; com (refused: com is a public suffix in the " + version + " list snapshot)";

  EXPECT_EQ(DroppedZonesNote(dropped, "en"),
            "public-suffix filter: dropped " + zones +
                " — the authority is not constrained to it (docs/admin-zone-list.md §3)");
  EXPECT_EQ(DroppedZonesNote(dropped, "xx"), DroppedZonesNote(dropped, "en"));
  const std::string german = DroppedZonesNote(dropped, "de_AT.UTF-8");
  EXPECT_NE(german, DroppedZonesNote(dropped, "en"));
  // The zone part stays the same in German; only the sentence around it is translated, and the
  // placeholder must be gone from the result.
  EXPECT_NE(german.find(zones), std::string::npos) << german;
  EXPECT_EQ(german.find("{zones}"), std::string::npos) << german;
  for (std::string_view lang : {"en", "ru", "de", "es", "pl", "cs", "xx"}) {
    EXPECT_EQ(DroppedZonesNote({}, lang), "") << lang;
  }
}

}  // namespace
}  // namespace fenra::authority
