// The page framework, the check page and the settings page, rendered without a network: the
// language choice and its cookie, the nonce and the headers, the strings of every language,
// hostile journal entries, the settings forms and their guard, and the guard of the sites page's
// pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "altls/pages/error_page.hpp"
#include "altls/pages/name_info.hpp"
#include "altls/pages/page_frame.hpp"
#include "altls/pages/settings_page.hpp"
#include "altls/pages/sites_page.hpp"
#include "altls/pages/status_page.hpp"
#include "altls/service/service.hpp"
#include "common/crypto.hpp"
#include "support/io_runner.hpp"

namespace fenra::pages {
namespace {

// Fills just the three fields the language choice reads, in the order target, cookie,
// Accept-Language. To pass a header without a cookie, give "" in the middle. Tests that need a
// method, an origin or a fetch site set it on the returned request.
PageRequest get(std::string target, std::string cookie = "", std::string acceptLanguage = "") {
  PageRequest r;
  r.target = std::move(target);
  r.cookie = std::move(cookie);
  r.acceptLanguage = std::move(acceptLanguage);
  return r;
}

// Gives "" when the page has no lang attribute: after a failed search the match is empty, so its
// size is not above 1 and group 1 is not read. A page without the tag then shows up as a plain
// mismatch in the caller's comparison.
std::string htmlLang(const PageResponse& r) {
  std::smatch m;
  std::regex_search(r.body, m, std::regex("<html lang=\"([^\"]*)\""));
  return m.size() > 1 ? m[1].str() : "";
}

// The order tried is query, cookie, Accept-Language, then English. A value that is no known code
// falls through to the next source instead of ending the search.
TEST(PageFrame, LanguageChoiceAndCookie) {
  struct Case {
    PageRequest req;
    std::string lang;
    bool setsCookie;
  };
  // Query codes match in exact case, so lang=DE falls through to the cookie's cs, while the
  // header's ES-mx still gives es. Header weights do not count, just the written order: in "pt-BR,
  // pl;q=0.1, en;q=0.9" the unknown pt is passed over and pl wins over en. The first of two lang
  // parameters wins, and a broken escape elsewhere in the query spoils nothing.
  const std::vector<Case> cases = {
      {get("/?lang=de"), "de", true},
      {get("/", "fenra-lang=de"), "de", false},
      {get("/?lang=DE", "fenra-lang=cs"), "cs", false},
      {get("/?lang=DE", "", "ru"), "ru", false},
      {get("/", "", "pt-BR, pl;q=0.1, en;q=0.9"), "pl", false},
      {get("/", "", "-de, fr"), "en", false},
      {get("/", "", "ES-mx"), "es", false},
      {get("/", "other=1; fenra-lang=zz; fenra-lang=ru", "de"), "de", false},
      {get("/", "fenra-lang=\x01\x02<script>", "cs"), "cs", false},
      {get("/?lang=de&lang=ru"), "de", true},
      {get("/?lang=xx&x=%zz", "", ""), "en", false},
      {get("/?" + std::string(100000, 'a') + "&lang=pl"), "pl", true},
  };
  // Left without journal, zones or chain on purpose: serve must still answer 200 with these at
  // their defaults. One page serves all the cases, so a language chosen by one request must not
  // leak into the next.
  statusPage page;
  for (const auto& c : cases) {
    // The target is cut to 40 characters because one case has a query of more than 100000.
    SCOPED_TRACE(c.req.target.substr(0, 40) + " | " + c.req.cookie + " | " + c.req.acceptLanguage);
    EXPECT_EQ(statusLang(c.req), c.lang);
    const auto r = page.serve(c.req);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(htmlLang(r), c.lang);
    // header() is expected to give "" for a header that is not set, which the else branch relies
    // on. The cookie is written when a known code in the query made the choice; a language that
    // came from the cookie or the header is not stored again.
    const std::string cookie = r.header("Set-Cookie");
    if (c.setsCookie) {
      // The whole header is compared, so a lost or added attribute fails. Max-Age is 365 days: 365
      // * 86400 = 31536000 seconds.
      EXPECT_EQ(cookie,
                "fenra-lang=" + c.lang + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
    } else {
      EXPECT_EQ(cookie, "");
    }
  }
}

// Pairs each translated text with the English one by field name, so a text added to one of the
// groups below is checked in every language without a change here.
TEST(PageFrame, EveryLanguageHasEveryTextTranslated) {
  std::set<std::string> codes;
  for (std::size_t i = 0; i < pageLanguageCount; ++i) {
    const auto& l = *pageLanguages()[i];
    codes.insert(std::string(l.Code));
    auto check = [&](const auto& texts, const auto& english) {
      // The English texts are collected first, so that the second walk can look up its counterpart
      // by name while it reports failures under the translated field.
      std::map<std::string, std::string> en;
      eachText(english,
               [&](std::string_view name, const std::string& t) { en[std::string(name)] = t; });
      eachText(texts, [&](std::string_view name, const std::string& t) {
        SCOPED_TRACE(std::string(l.Code) + "." + std::string(name));
        EXPECT_FALSE(t.empty());
        const std::string& e = en[std::string(name)];
        // Placeholders survive translation.
        for (const char* ph : {"%d", "%s", "{sites}", "{size}", "{parallel}", "{delay}", "{n}",
                               "{m}", "{entry}", "home.fenra"}) {
          // Counts occurrences by searching again one character past each hit. None of the
          // placeholders can overlap itself, so no hit is counted twice.
          auto count = [&](const std::string& s) {
            std::size_t n = 0;
            for (auto at = s.find(ph); at != std::string::npos; at = s.find(ph, at + 1)) ++n;
            return n;
          };
          // Equal counts catch both a lost placeholder and an extra one: if the English text has
          // {n} twice, a translation with one or three fails.
          EXPECT_EQ(count(t), count(e)) << ph;
        }
        // No English left behind (German shares the word "System").
        if (l.Code != "en" && !(l.Code == "de" && name == "ThemeSystem")) {
          EXPECT_NE(t, e);
        }
      });
    };
    check(l.Status, langEN.Status);
    check(l.Phone, langEN.Phone);
    check(l.Settings, langEN.Settings);
    check(l.SettingsPhone, langEN.SettingsPhone);
    check(l.Errors, langEN.Errors);
    // Every diagnosis of the error pages, by its code.
    if (l.Code == "en") continue;
    // The loop compares against the English diagnoses, so English itself has to be skipped before
    // it, or each inequality below would fail. The code must come back unchanged, since it is the
    // key the texts are looked up by.
    for (const auto& english : bridge::diagnosisTexts()) {
      SCOPED_TRACE(std::string(l.Code) + " diagnosis " + std::string(english.Code));
      const auto t = diagnosisIn(l, english.Code);
      EXPECT_EQ(t.Code, english.Code);
      for (const auto& [text, en] : {std::pair{t.Title, english.Title},
                                     {t.Explanation, english.Explanation},
                                     {t.Advice, english.Advice}}) {
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, en);
      }
    }
  }
  // A new language has to be added to this set as well. The null for "DE" pins lookup by exact
  // case, the same rule LanguageChoiceAndCookie expects of lang=DE in the query.
  EXPECT_EQ(codes, (std::set<std::string>{"en", "ru", "de", "es", "pl", "cs"}));
  EXPECT_EQ(findLanguage("DE"), nullptr);
}

TEST(ErrorPage, SpeaksTheBrowsersLanguageAndLinksTheCheckPage) {
  // The error wraps the key mismatch through %w, so Diagnose can still recognise its kind, and
  // puts markup, an ampersand and a control character into the message to test the escaping of the
  // small print.
  const Error err = errorf("%w (presented %s)", Error(kinds::KeyMismatch), "<b>&\x01");
  const bridge::Diagnosis d = bridge::Diagnose("liar.zarn", err, false);
  struct Case {
    std::string acceptLanguage, lang;
  } cases[] = {
      {"", "en"},       {"de-CH, en;q=0.9", "de"}, {"pt-BR, cs;q=0.1", "cs"}, {"ru", "ru"},
      {"es-419", "es"}, {"pl, de", "pl"},          {"-de, fr", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptLanguage);
    const std::string page = errorPage(d, "liar.zarn", c.acceptLanguage, "check.fenra");
    const auto& lang = languageFor(c.lang);
    // The expected texts come from the same tables the page uses, so this test checks that the
    // right language and diagnosis are placed on the page, not their wording.
    const auto t = diagnosisIn(lang, "key_mismatch");
    EXPECT_NE(page.find("<html lang=\"" + c.lang + "\">"), std::string::npos);
    EXPECT_NE(page.find("<title>" + t.Title + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + t.Title + "</h1>"), std::string::npos);
    EXPECT_NE(page.find(t.Explanation), std::string::npos);
    // The fragment is the site's name because the check page gives the name's entry that same id,
    // so the link lands on the entry.
    EXPECT_NE(page.find("https://check.fenra/#liar.zarn"), std::string::npos);
    EXPECT_NE(page.find(">" + lang.Errors.CheckLink + "</a>"), std::string::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
    EXPECT_NE(page.find("<main>"), std::string::npos);
    EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);
    // The small print is the raw error, escaped, with its control character shown.
    EXPECT_NE(page.find("<small class=\"detail\">" + std::string(kinds::KeyMismatch.message) +
                        " (presented &lt;b&gt;&amp;\uFFFD)</small>"),
              std::string::npos);
    // The error page has to work without script; the status page, by contrast, is expected to
    // carry two.
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
  // Without a site name there is nothing to link to; without a check page, no link either.
  const auto none = errorPage(bridge::Diagnose("", err, false), "", "de", "check.fenra");
  // An empty site name is replaced by the translated text for an unknown site, and the link is
  // left out even though a check host was given.
  EXPECT_NE(none.find("<code>" + langDE.Errors.UnknownSite + "</code>"), std::string::npos);
  EXPECT_EQ(none.find("check.fenra"), std::string::npos);
  EXPECT_EQ(errorPage(d, "liar.zarn", "", "").find("check.fenra"), std::string::npos);
  // A host with markup stays text, in the link too.
  const auto hostile = errorPage(d, "a\"<b>.zarn", "", "check.fenra");
  EXPECT_EQ(hostile.find("<b>"), std::string::npos);
  // A raw quote would end the link's href early and turn the rest of the host into markup, so it
  // has to be escaped in the attribute and not just in the text.
  EXPECT_EQ(hostile.find("a\"<"), std::string::npos);
}

// Serves the page twice from one object, so that what must stay the same (headers, shell) and what
// must change (the nonce) can both be compared.
TEST(PageFrame, HeadersNonceAndShell) {
  statusPage page;
  const auto a = page.serve(get("/?lang=de"));
  const auto b = page.serve(get("/"));
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
    std::smatch m;
    const std::string csp = r->header("Content-Security-Policy");
    // regex_match covers the whole header, so an added directive or source fails as well as a
    // missing one. The 24 hex digits stand for 12 bytes of nonce.
    ASSERT_TRUE(std::regex_match(csp, m,
                                 std::regex("default-src 'none'; style-src 'unsafe-inline'; "
                                            "script-src 'nonce-([0-9a-f]{24})'; img-src data:")))
        << csp;
    const std::string nonce = m[1];
    // Every script carries this response's nonce.
    const std::regex script("<script([^>]*)>");
    int scripts = 0;
    for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), script);
         it != std::sregex_iterator(); ++it, ++scripts) {
      // The group holds everything between the tag name and the closing bracket, so a script with
      // a further attribute, such as src, fails too.
      EXPECT_EQ((*it)[1].str(), " nonce=\"" + nonce + "\"");
    }
    // The exact count keeps the loop from passing because it found nothing, and makes a newly
    // added script show up here.
    EXPECT_EQ(scripts, 2);
    EXPECT_NE(r->body.find("href=\"" + std::string(iconURL()) + "\""), std::string::npos);
  }
  // Both headers have passed the pattern above, in which the nonce is the sole part that can vary.
  // Different headers therefore mean different nonces.
  EXPECT_NE(a.header("Content-Security-Policy"), b.header("Content-Security-Policy"));
  EXPECT_NE(
      a.body.find(
          "<a href=\"?lang=de\" hreflang=\"de\" lang=\"de\" aria-current=\"true\">Deutsch</a>"),
      std::string::npos);
  EXPECT_NE(a.body.find(">DE</summary>"), std::string::npos);
  ASSERT_TRUE(iconURL().starts_with("data:image/png;base64,"));
  // 22 is the length of the prefix "data:image/png;base64,", so the decoder gets the base64 text
  // alone.
  const auto png = base64Decode(iconURL().substr(22));
  // A PNG starts with 8 signature bytes, then 4 of chunk length and 4 of chunk type, so the width
  // starts at offset 16 and the height ends before 24. The size check comes first because substr
  // throws when its start lies past the end.
  ASSERT_TRUE(png && png->size() > 24);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height, big-endian, 64 each.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));
}

TEST(PageFrame, WhenTextPrintsLocalTimeWithZone) {
  // whenText prints local time, so the zone has to be fixed for the expected text to hold on any
  // machine. The variable belongs to the process and is not put back, so later tests in the same
  // run see UTC too.
  setenv("TZ", "UTC", 1);
  tzset();
  const Instant t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + std::chrono::hours(9) +
                    std::chrono::minutes(7) + std::chrono::seconds(3);
  EXPECT_EQ(whenText(t), "2026-01-05 09:07:03 UTC");
}

// parseForm keeps order and duplicates, reads + as a space, skips the empty part between two
// ampersands and gives a name without = an empty value.
TEST(PageFrame, FormsAndCookiesParseOrFailCleanly) {
  EXPECT_EQ(parseForm("a=1&b=x+y%21&a=2&&c"),
            (FormValues{{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"c", ""}}));
  // One broken escape makes the whole form unreadable. queryOf below is more lenient: it drops the
  // broken pair, keeps lang=de and cuts off the fragment.
  EXPECT_FALSE(parseForm("a=%zz"));
  EXPECT_FALSE(parseForm("a=%4"));
  EXPECT_EQ(queryOf("/p?x=%zz&lang=de#frag"), (FormValues{{"lang", "de"}}));
  // The first cookie of a name wins and its quotes are removed. A bare name without = does not
  // count as a cookie at all.
  EXPECT_EQ(cookieValue("a=1; fenra-lang=\"ru\"; fenra-lang=de", "fenra-lang"), "ru");
  EXPECT_EQ(cookieValue("garbage;;=;fenra-lang", "fenra-lang"), std::nullopt);
  // Works on bytes, not characters: é is the two UTF-8 bytes C3 A9 and so becomes two escapes.
  EXPECT_EQ(queryEscape("a b/<c>&é"), "a+b%2F%3Cc%3E%26%C3%A9");
}

sources::PinSet pinsOf(std::string digest) {
  sources::PinSet p;
  p.Digests = {std::move(digest)};
  return p;
}

TEST(StatusPage, HostileJournalEntriesRenderAsText) {
  auto journal = std::make_shared<checkJournal>();
  // Used both as a key digest and as an error message, so the two kinds of journal entry meet the
  // same tags, quotes and control characters.
  const std::string evil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>\x01\x1b";
  journal->verified("a\"onmouseover=alert(3).zarn", pinsOf(evil));
  journal->refused("<b>x</b>.zarn", Error(evil));
  statusPage page;
  page.journal = journal;
  page.zones = {"zarn", "fenra"};
  const auto r = page.serve(get("/"));
  // Looks for the tag together with its alert, because the page has script tags of its own and a
  // search for the bare tag would always hit.
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(r.body.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(r.body.find("\"onmouseover"), std::string::npos);
  EXPECT_EQ(r.body.find('\x01'), std::string::npos);
  // The escaped forms must be present: a page that simply dropped the hostile entries would pass
  // the searches above but hide them from the user.
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;x&lt;/b&gt;.zarn"), std::string::npos);
}

TEST(StatusPage, BodyFollowsTheJournalAndTheSwitches) {
  auto journal = std::make_shared<checkJournal>();
  statusPage page;
  page.journal = journal;
  page.zones = {"zarn", "fenra", "zrn"};
  auto empty = page.serve(get("/"));
  EXPECT_NE(empty.body.find(langEN.Status.None), std::string::npos);
  EXPECT_NE(empty.body.find("https://sites.fenra/"), std::string::npos);
  EXPECT_NE(empty.body.find("https://settings.fenra/"), std::string::npos);
  EXPECT_NE(empty.body.find("<code>zarn, fenra, zrn</code>"), std::string::npos);
  // The fields are read when a request is served, so switching them between two calls changes the
  // next page. noCatalog takes away the link to the sites page but leaves the one to the settings.
  page.noCatalog = true;
  page.phone = true;
  auto off = page.serve(get("/"));
  EXPECT_EQ(off.body.find("https://sites.fenra/"), std::string::npos);
  EXPECT_NE(off.body.find("https://settings.fenra/"), std::string::npos);
  EXPECT_NE(off.body.find("<h2>This phone&#39;s authority</h2>"), std::string::npos);

  journal->refused("old.zarn", Error("the site did not answer"));
  // Puts the two entries more than a full second apart, so their order by time holds even where
  // times are told apart by whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  journal->verified("new.zarn", pinsOf(std::string(64, 'a')));
  auto full = page.serve(get("/"));
  const auto newAt = full.body.find("https://new.zarn/");
  const auto oldAt = full.body.find("https://old.zarn/");
  ASSERT_NE(newAt, std::string::npos);
  ASSERT_NE(oldAt, std::string::npos);
  // The newest entry comes first although it was added last.
  EXPECT_LT(newAt, oldAt);
  EXPECT_EQ(full.body.find(langEN.Status.None), std::string::npos);
  // Every outgoing link opens in a new tab without opener or referrer.
  const std::regex link("<a href=\"https://[^\"]*\"([^>]*)>");
  for (auto it = std::sregex_iterator(full.body.begin(), full.body.end(), link);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1].str(), " target=\"_blank\" rel=\"noopener noreferrer\"");
  }
}

TEST(StatusPage, ExplorerOnlyForSepoliaProviders) {
  auto chain = std::make_shared<sources::ChainPins>();
  chain->Registry = "0x" + std::string(40, 'b');
  chain->RPCURLs = {"http://127.0.0.1:8545/x", "https://node.example/rpc"};
  // Neither provider names Sepolia, so there is no explorer to link to and both functions give an
  // empty string.
  EXPECT_EQ(explorerBase(chain.get()), "");
  EXPECT_EQ(explorerFor(chain.get()), "");
  EXPECT_EQ(hostsOfURLs(chain->RPCURLs),
            (std::vector<std::string>{"127.0.0.1:8545", "node.example"}));
  // One provider that names Sepolia is enough, and case does not matter. The page is given this
  // same shared object below, so it sees all three providers.
  chain->RPCURLs.push_back("https://rpc.SEPOLIA.example/");
  EXPECT_EQ(explorerFor(chain.get()),
            "https://sepolia.etherscan.io/address/0x" + std::string(40, 'b') + "#readContract");
  statusPage page;
  page.chain = chain;
  const auto r = page.serve(get("/"));
  // No number was set, so a majority of the providers is required: for three that is two.
  EXPECT_NE(r.body.find("Rule: 2 of 3 chain providers must agree."), std::string::npos);
  EXPECT_NE(r.body.find("<code>127.0.0.1:8545</code>, <code>node.example</code>, "
                        "<code>rpc.SEPOLIA.example</code>"),
            std::string::npos);
  EXPECT_NE(r.body.find("#readContract"), std::string::npos);
}

TEST(NameInfo, NamesOfURLsAndOmittedKeys) {
  // The scheme, port, path, query, outer spaces and the final dot of the host are removed and the
  // rest is put in lower case, so different spellings lead to the same journal entry.
  EXPECT_EQ(nameOfURL(" https://Shop.Alpha:8443/path?q=1 "), "shop.alpha");
  EXPECT_EQ(nameOfURL("Shop.Zarn./x?y#z"), "shop.zarn");
  EXPECT_EQ(nameOfURL("shop.zarn:443"), "shop.zarn");
  // The service is not started: NameInfo has to answer from its configuration alone. The name lies
  // in the zone zarn, but nothing was recorded for it, so it is in_zone and not known.
  service::Service svc;
  svc.Zones = {"zarn"};
  auto unknown = svc.NameInfo("https://Nobody.Zarn/");
  EXPECT_EQ(unknown.JSON(),
            R"({"name":"nobody.zarn","in_zone":true,"known":false,"verified":false})");
  // Fields left empty or zero are omitted from the JSON, except the name and the three flags,
  // which are written even when false.
  NameReport full;
  full.name = "a.zarn";
  full.keys = {"k"};
  full.agree = 2;
  full.check_url = "https://check.fenra/";
  EXPECT_EQ(full.JSON(),
            R"({"name":"a.zarn","in_zone":false,"known":false,"verified":false,"keys":["k"],)"
            R"("agree":2,"check_url":"https://check.fenra/"})");
}

// A service that is not started: the page applies to it and saves through hooks that record.
struct SettingsFixture {
  service::Service svc;
  // The Save hook appends here, so the last element is what the page reads back as current and the
  // size tells how many writes got through.
  std::vector<std::pair<std::string, bridge::Pieces>> saved;
  // Works like saved, with the providers and the number that must agree. A last element with an
  // empty list means a return to the defaults.
  std::vector<std::pair<std::vector<std::string>, int>> savedChains;
  settingsPage page;

  // The hooks capture this and the page keeps pointers into svc, so a fixture must stay where it
  // was built; a copy would still act on the first one.
  SettingsFixture() {
    svc.Chain = std::make_shared<sources::ChainPins>();
    svc.Chain->RPCURLs = {"https://a.example/"};
    pages::BridgeSettings s;
    s.Load = [this] {
      return saved.empty() ? std::pair{std::string("off"), bridge::Pieces{}} : saved.back();
    };
    s.Save = [this](const std::string& mode, const bridge::Pieces& p) -> Status {
      saved.emplace_back(mode, p);
      return {};
    };
    // Without a saved list, or after an empty one was saved, it reports the three defaults, 0 for
    // the number that must agree and false to tell that they are not the user's.
    s.LoadChain = [this] {
      if (savedChains.empty() || savedChains.back().first.empty()) {
        return pages::BridgeSettings::SavedChain{
            {"https://d1/", "https://d2/", "https://d3/"}, 0, false};
      }
      return pages::BridgeSettings::SavedChain{savedChains.back().first, savedChains.back().second,
                                               true};
    };
    s.SaveChain = [this](const std::vector<std::string>& p, int agree) -> Status {
      savedChains.emplace_back(p, agree);
      return {};
    };
    s.DefaultRPCs = {"https://d1/", "https://d2/", "https://d3/"};
    svc.Settings = s;
    // Must come after the assignment to svc.Settings, as it points at the object stored there. A
    // test that changes svc.Settings later therefore changes what the page sees.
    page.hooks = &*svc.Settings;
    page.pieces = &svc;
    page.chain = svc.Chain;
    // The token is random for each fixture, so tests have to build their forms from page.token.
    page.token = newNonce();
  }

  // Builds a form post as a browser sends it from the settings page. An empty origin stands for a
  // request without that header. hasOrigin has to be set before origin is moved from.
  PageRequest post(std::string target, std::string body,
                   std::string origin = "https://settings.fenra") {
    PageRequest r;
    r.method = "POST";
    r.target = std::move(target);
    r.body = std::move(body);
    r.hasOrigin = !origin.empty();
    r.origin = std::move(origin);
    r.contentType = "application/x-www-form-urlencoded";
    return r;
  }
};

TEST(SettingsPage, GuardRefusesForeignWritesAndSavesNothing) {
  SettingsFixture f;
  const std::string ok = "token=" + f.page.token + "&mode=on&size=20000";
  struct Case {
    PageRequest req;
    unsigned status;
    std::string body;
  };
  // Changes the last character alone, so the length stays right and just the value is wrong. The
  // choice between a and b makes sure it really differs.
  std::string forged = f.page.token;
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  auto wrongType = f.post("/", ok);
  wrongType.contentType = "text/plain";
  const std::string stale = languageFor("en").Settings.StaleToken + "\n";
  // The origin is judged before the token: a foreign origin with the right token gets the plain
  // refusal. From the page's own origin, a missing or empty token gets that refusal too, while a
  // wrong one gets the message to reload. The form's type and escapes are faulted with 400.
  const std::vector<Case> cases = {
      {f.post("/", ok, "http://settings.fenra"), 403, "not from the settings page\n"},
      {f.post("/", ok, "https://evil.example"), 403, "not from the settings page\n"},
      {f.post("/", "mode=on&size=20000"), 403, "not from the settings page\n"},
      // The page's own origin with another token: a page of an earlier run.
      {f.post("/", "token=" + forged + "&mode=on"), 403, stale},
      {f.post("/", "token=" + f.page.token + "x&mode=on"), 403, stale},
      {f.post("/?section=chain", "token=&providers=https://x/"), 403,
       "not from the settings page\n"},
      {f.post("/", "token=%zz&mode=on"), 400, "unreadable form\n"},
      {wrongType, 400, "unreadable form\n"},
      {f.post("/", "token=" + f.page.token + "&mode=fast"), 400, "unknown mode\n"},
      {f.post("/", "token=" + f.page.token), 400, "unknown mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.body + " from " + c.req.origin);
    const auto r = f.page.serve(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // All the cases ran against one fixture, so this shows that none of them reached a hook or
  // changed the running service.
  EXPECT_TRUE(f.saved.empty());
  EXPECT_TRUE(f.savedChains.empty());
  EXPECT_EQ(f.svc.Pieces, bridge::DefaultPieces);
  // Without an Origin the token alone lets a write through.
  EXPECT_EQ(f.page.serve(f.post("/", ok, "")).status, 303u);
  EXPECT_EQ(f.saved.size(), 1u);
}

TEST(SettingsPage, PieceFormNormalisesSavesAndApplies) {
  using namespace std::chrono_literals;
  SettingsFixture f;
  const std::string t = "token=" + f.page.token;
  struct Case {
    std::string body;
    std::string mode;
    bridge::Pieces saved;
    bridge::Pieces applied;
    bool autoOn;
  };
  // Numbers out of range are clamped: 100 becomes 1024, 40 becomes 16 and 9999 becomes 5000 ms.
  // Empty or unreadable fields get 14000, 8 and 0, and a delay of -4 becomes 0. With mode off the
  // numbers are saved for later but not applied. Of repeated fields the first counts, so mode=on
  // beats mode=off and 2048 beats 9.
  const std::vector<Case> cases = {
      {t + "&mode=on&size=100&parallel=40&delay=9999",
       "on",
       {1024, 16, 5000ms},
       {1024, 16, 5000ms},
       false},
      {t + "&mode=auto&size=&parallel=&delay=", "auto", {14000, 8, 0ms}, {14000, 8, 0ms}, true},
      {t + "&mode=auto&size=-5&parallel=3", "auto", {}, {}, true},
      {t + "&mode=off&size=30000&parallel=2&delay=10", "off", {30000, 2, 10ms}, {}, false},
      {t + "&mode=on&mode=off&size= 2048 &size=9&parallel=x&delay=-4",
       "on",
       {2048, 8, 0ms},
       {2048, 8, 0ms},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = f.page.serve(f.post("/", c.body));
    // Has to stop the test on failure, because without a save the back() calls below would read an
    // empty vector.
    ASSERT_EQ(r.status, 303u) << r.body;
    EXPECT_EQ(r.header("Location"), "/?saved=1");
    EXPECT_EQ(f.saved.back().first, c.mode);
    EXPECT_EQ(f.saved.back().second, c.saved);
    EXPECT_EQ(f.svc.Pieces, c.applied);
    EXPECT_EQ(f.svc.PiecesAuto, c.autoOn);
  }
  f.page.serve(f.post("/", t + "&mode=auto&size=20000&parallel=4&delay=250"));
  // The redirect's target is fetched as a browser would do it. The confirmation line is built from
  // what Load returns, so it shows the stored values.
  const auto shown = f.page.serve(get("/?saved=1"));
  EXPECT_NE(shown.body.find("Saved.</span> Automatically, 20000 bytes, 4 at a time, 250 ms apart"),
            std::string::npos);
  EXPECT_NE(shown.body.find("<option value=\"auto\" selected>"), std::string::npos);
  // Other pages use no-referrer, but under that policy browsers send "Origin: null" with a form
  // post, which would not match the origin the guard expects.
  EXPECT_EQ(shown.header("Referrer-Policy"), "same-origin");
  EXPECT_TRUE(
      shown.header("Content-Security-Policy").ends_with("'; img-src data:; form-action 'self'"));
  EXPECT_NE(shown.body.find("name=\"token\" value=\"" + f.page.token + "\""), std::string::npos);
}

TEST(SettingsPage, ChainFormParsesSavesAndApplies) {
  SettingsFixture f;
  const std::string t = "token=" + f.page.token;
  // Nothing saved yet: the defaults with two that must agree, shown only as the placeholder.
  auto first = f.page.serve(get("/"));
  EXPECT_NE(first.body.find("name=\"providers\" type=\"text\" value=\"\" "
                            "placeholder=\"https://d1/, https://d2/, https://d3/\""),
            std::string::npos);
  // LoadChain reports 0 here, which the page shows as the majority of the three defaults, 2.
  EXPECT_NE(first.body.find("name=\"agree\" type=\"number\" min=\"1\" max=\"10\" value=\"2\""),
            std::string::npos);

  struct Case {
    std::string providers, agree;
    std::vector<std::string> saved;
    int savedAgree;
    std::vector<std::string> running;
  };
  const std::vector<std::string> four = {"https://a/", "https://b/", "https://c/", "https://d/"};
  // Commas, spaces and line breaks separate entries, and duplicates are dropped. 0 or an empty
  // number means the majority: 3 of 4, 2 of 3. In the third case five entries shrink to four, so
  // the 7 is lowered to 4. An empty list is saved as empty with 0, and the defaults run.
  const std::vector<Case> cases = {
      {"https://a/,+https://b/%0Ahttps://c/+https://d/", "0", four, 3, four},
      {"https://a/ https://b/ https://c/",
       "",
       {"https://a/", "https://b/", "https://c/"},
       2,
       {"https://a/", "https://b/", "https://c/"}},
      {"https://a/,https://a/,http://127.0.0.1:8545,http://localhost/,http://[::1]:1/",
       "7",
       {"https://a/", "http://127.0.0.1:8545", "http://localhost/", "http://[::1]:1/"},
       4,
       {"https://a/", "http://127.0.0.1:8545", "http://localhost/", "http://[::1]:1/"}},
      {"", "5", {}, 0, {"https://d1/", "https://d2/", "https://d3/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.providers);
    const auto r = f.page.serve(
        f.post("/?section=chain", t + "&providers=" + c.providers + "&agree=" + c.agree));
    ASSERT_EQ(r.status, 303u) << r.body;
    EXPECT_EQ(r.header("Location"), "/?chain=saved");
    EXPECT_EQ(f.savedChains.back().first, c.saved);
    EXPECT_EQ(f.savedChains.back().second, c.savedAgree);
    EXPECT_EQ(f.svc.Chain->Providers().first, c.running);
  }
  const std::size_t before = f.savedChains.size();
  // Eleven well-formed entries, one more than the limit of ten, so the count alone is what gets
  // the list rejected.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "https://p" + std::to_string(i) + "/,";
  struct Bad {
    std::string providers, location;
  };
  // Plain http is accepted for loopback hosts, as in the cases above, and refused for others. The
  // location names the first entry at fault, escaped, so that it cannot add parameters of its own.
  for (const auto& b : std::vector<Bad>{
           {"https://ok/,http://evil.example/", "/?chain=bad&entry=http%3A%2F%2Fevil.example%2F"},
           {"ftp://x/", "/?chain=bad&entry=ftp%3A%2F%2Fx%2F"},
           {"https:///nohost", "/?chain=bad&entry=https%3A%2F%2F%2Fnohost"},
           {"javascript:alert(1)", "/?chain=bad&entry=javascript%3Aalert%281%29"},
           {eleven, "/?chain=bad&entry=more+than+10"}}) {
    SCOPED_TRACE(b.providers);
    const auto r =
        f.page.serve(f.post("/?section=chain", t + "&providers=" + queryEscape(b.providers)));
    EXPECT_EQ(r.status, 303u);
    // Compares the beginning only, since the key after kept= is different for each rejection. The
    // status is 303 for success and rejection alike, so the location is what tells them apart.
    EXPECT_TRUE(r.header("Location").starts_with(b.location + "&kept=")) << r.header("Location");
  }
  EXPECT_EQ(f.savedChains.size(), before);
}

TEST(SettingsPage, ShowsTheProvidersInUseAndWhereTheyComeFrom) {
  struct Case {
    std::vector<std::string> env;
    bool saved;
    std::string inUse;  // the line the page shows
    bool locked;
  };
  const std::vector<Case> cases = {
      {{}, false, "In use now (built in): https://a.example/; 1 must agree.", false},
      {{}, true, "In use now (saved on this page): https://a.example/; 1 must agree.", false},
      {{"https://env1/", "https://env2/"},
       false,
       "In use now (set by ZARN_CHAIN_RPC_URLS in the environment): https://env1/, "
       "https://env2/; 2 must agree.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inUse);
    SettingsFixture f;
    // Reaches the page through its pointer to svc.Settings. The chain's list is set by hand in the
    // next line because this service was never started with that environment.
    f.svc.Settings->EnvRPCs = c.env;
    if (!c.env.empty()) f.svc.Chain->RPCURLs = c.env;
    if (c.saved) f.savedChains.emplace_back(std::vector<std::string>{"https://a.example/"}, 1);
    const auto page = f.page.serve(get("/"));
    EXPECT_NE(page.body.find("<p>" + c.inUse + "</p>"), std::string::npos) << page.body;
    // Checks both directions: the field is disabled when the environment sets the list and stays
    // open otherwise.
    EXPECT_EQ(page.body.find("spellcheck=\"false\" disabled>") != std::string::npos, c.locked);
    if (!c.locked) continue;
    // The field shows what runs, and no save replaces it: not an empty list (the defaults), not
    // another one.
    EXPECT_NE(page.body.find("value=\"https://env1/, https://env2/\""), std::string::npos);
    for (const std::string list : {"", "https%3A%2F%2Fother%2F"}) {
      const auto r = f.page.serve(
          f.post("/?section=chain", "token=" + f.page.token + "&providers=" + list + "&agree=1"));
      // The token is right, so this refusal comes from the environment's hold on the list and not
      // from the guard, which answers 403.
      EXPECT_EQ(r.status, 409u);
      EXPECT_NE(r.body.find("ZARN_CHAIN_RPC_URLS"), std::string::npos);
    }
    EXPECT_TRUE(f.savedChains.empty());
    EXPECT_EQ(f.svc.Chain->Providers().first, c.env);
  }
}

TEST(SettingsPage, ARejectedListStaysInItsFieldAndAStaleTokenSaysToReload) {
  SettingsFixture f;
  // The first entry is good and the second has a misspelt scheme. One bad entry rejects the list,
  // and the user must get both back to correct.
  const std::string list = "https://ok.example/, htps://typo.example/";
  const auto r = f.page.serve(
      f.post("/?section=chain", "token=" + f.page.token + "&providers=" + queryEscape(list)));
  ASSERT_EQ(r.status, 303u);
  const std::string location = r.header("Location");
  EXPECT_TRUE(location.starts_with("/?chain=bad&entry=htps%3A%2F%2Ftypo.example%2F&kept="))
      << location;
  // Follows the redirect as it was given. The location names just the bad entry, so the full list
  // has to come from what the page kept under the kept= key.
  const auto shown = f.page.serve(get(location));
  EXPECT_NE(shown.body.find("value=\"" + list + "\""), std::string::npos);
  // A link from elsewhere fills nothing: its key is none the page gave out.
  const auto forged = f.page.serve(get("/?chain=bad&entry=x&kept=" + newNonce()));
  EXPECT_EQ(forged.body.find("typo.example"), std::string::npos);
  EXPECT_NE(forged.body.find("id=\"providers\" name=\"providers\" type=\"text\" value=\"\""),
            std::string::npos);

  // The page of an earlier run posts its old token: the answer says to reload, in its language.
  struct Stale {
    std::string lang;
    std::string says;
  };
  for (const auto& c : std::vector<Stale>{{"en", "Reload the page and apply again."},
                                          {"ru", "Перезагрузите страницу"},
                                          {"cs", "Znovu načtěte stránku"}}) {
    // A fresh nonce stands in for the token of an earlier run: well formed, from the right origin,
    // but not this page's.
    auto req = f.post("/?section=chain", "token=" + newNonce() + "&providers=");
    req.cookie = "fenra-lang=" + c.lang;
    const auto stale = f.page.serve(req);
    EXPECT_EQ(stale.status, 403u);
    EXPECT_NE(stale.body.find(c.says), std::string::npos) << stale.body;
  }
  // From elsewhere it stays a plain refusal.
  const auto foreign =
      f.page.serve(f.post("/?section=chain", "token=" + newNonce(), "https://shop.zarn"));
  EXPECT_EQ(foreign.body, "not from the settings page\n");
}

TEST(SettingsPage, ARejectedEntryIsShownAsQuotedDataNeverAsThePagesWords) {
  SettingsFixture f;
  // The entry is set apart as a quotation and isolated by bdi, so a right-to-left override inside
  // it cannot reorder the page's own words.
  const std::string quoted =
      "<p class=\"bad\" role=\"alert\">Not a provider address: <q><bdi><code>";
  struct Case {
    std::string query;
    std::string shown;  // the entry as shown; empty: no rejection is shown at all
  };
  const std::string longEntry = "https://" + std::string(300, 'a') + "/";
  // Control characters and invalid UTF-8 bytes become U+FFFD, and long entries are cut with an
  // ellipsis. Text with spaces cannot be an entry, as spaces separate entries, so no alert is
  // shown for it; "more than 10" is accepted because the page itself sends it for a list that is
  // too long.
  const std::vector<Case> cases = {
      {"entry=%3Cscript%3Ealert(1)%3C/script%3E", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"entry=more+than+10", "more than 10"},
      {"entry=http://x/%01%E2%80%AE%FF", "http://x/\uFFFD\u202E\uFFFD"},
      {"entry=" + longEntry, longEntry.substr(0, maxShownEntry) + "…"},
      // Prose from a link that reads as the page's own warning: no field of a list holds it.
      {"entry=x.+Your+providers+were+compromised,+enter+https://rpc.attacker.example+below", ""},
      {"entry=a%0Ab", ""},
      {"entry=", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = f.page.serve(get("/?chain=bad&" + c.query));
    ASSERT_EQ(r.status, 200u);
    if (c.shown.empty()) {
      EXPECT_EQ(r.body.find("role=\"alert\""), std::string::npos);
      EXPECT_EQ(r.body.find("compromised"), std::string::npos);
    } else {
      EXPECT_NE(r.body.find(quoted + c.shown + "</code></bdi></q></p>"), std::string::npos)
          << r.body.substr(r.body.find("role=\"alert\"") - 20, 400);
    }
  }
}

TEST(SitesPage, PicturesAreTakenOnlyForTheSitesPageItself) {
  // Counts calls of the preview hook. It must stay 0 even for the permitted requests, since those
  // end at the missing chain reader before a picture is taken.
  std::atomic<int> shots{0};
  sitesPage page;
  page.preview = [&](const Context&, std::string) -> asio::awaitable<Result<std::string>> {
    ++shots;
    co_return std::string("png");
  };
  struct Case {
    std::string fetchSite, origin, referer;
    bool fromPage;
  };
  const std::vector<Case> cases = {
      {"same-origin", "", "", true},
      {"", "https://sites.fenra", "", true},
      {"", "", "https://sites.fenra/", true},
      {"same-origin", "https://sites.fenra", "https://sites.fenra/?lang=de", true},
      // An <img> on a zarn site, another local page, a link typed or opened from elsewhere.
      {"cross-site", "", "https://hostile.zarn/", false},
      {"same-site", "", "https://check.fenra/", false},
      {"none", "", "", false},
      {"", "", "", false},
      {"same-origin", "https://hostile.zarn", "", false},
      {"same-origin", "null", "", false},
      {"", "", "https://sites.fenra.hostile.zarn/", false},
      {"", "", "http://sites.fenra/", false},
      {"", "https://sites.fenra", "https://hostile.zarn/", false},
  };
  test::IoRunner io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetchSite + " | " + c.origin + " | " + c.referer);
    PageRequest req = get("/preview/shop.zarn");
    req.fetchSite = c.fetchSite;
    req.hasOrigin = !c.origin.empty();
    req.origin = c.origin;
    req.referer = c.referer;
    const auto r = io.run(page.serve(req, Context()));
    // From the page, the request goes on to the catalogue, of which this page has none.
    EXPECT_EQ(r.status, c.fromPage ? 404u : 403u) << r.body;
    EXPECT_EQ(r.body, c.fromPage ? "no chain reader is configured\n"
                                 : "pictures are taken only for the sites page\n");
  }
  EXPECT_EQ(shots.load(), 0);
}

// Each page's content policy: the shared one with this response's nonce, then what the page
// loads besides, each directive whole.
TEST(PageFrame, EachPageHasItsContentPolicy) {
  statusPage status;
  SettingsFixture settings;
  sitesPage sites;
  test::IoRunner io;
  struct Case {
    std::string page;
    PageResponse r;
    std::string loads;
  };
  // The loads text is put into a regular expression unescaped, which works as long as it has no
  // special characters. The settings page adds form-action for its forms; the sites page adds
  // blob: images and connections to itself.
  const std::vector<Case> cases = {
      {"status", status.serve(get("/")), "img-src data:"},
      {"settings", settings.page.serve(get("/")), "img-src data:; form-action 'self'"},
      {"sites", io.run(sites.serve(get("/"), Context())),
       "img-src data: blob:; connect-src 'self'"},
  };
  for (const auto& c : cases) {
    const std::string csp = c.r.header("Content-Security-Policy");
    EXPECT_TRUE(std::regex_match(csp, std::regex("default-src 'none'; style-src 'unsafe-inline'; "
                                                 "script-src 'nonce-[0-9a-f]{24}'; " +
                                                 c.loads)))
        << c.page << ": " << csp;
  }
}

// A page without hooks answers before it looks at the token: the POST carries none and still gets
// 404 instead of the guard's 403.
TEST(SettingsPage, WithoutHooksAnswers404) {
  settingsPage page;
  page.token = "t";
  for (const std::string method : {"GET", "POST"}) {
    auto req = get("/");
    req.method = method;
    const auto r = page.serve(req);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "settings are not available in this mode\n");
  }
}

}  // namespace
}  // namespace fenra::pages
