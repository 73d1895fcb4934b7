#include "altls/pages/check_journal.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/manual_clock.hpp"

namespace fenra::pages {
namespace {

using namespace std::chrono_literals;

sources::PinSet pins(std::vector<std::string> d) {
  sources::PinSet p;
  p.Digests = std::move(d);
  return p;
}

TEST(CheckJournal, RecordsVerificationsAndRefusalsNewestFirst) {
  test::ManualClock clock(Instant{} + 1000h);
  checkJournal j(clock.fn());
  j.verified(" Site.ZARN.:443 ", pins({"aa", "bb"}));
  clock.advance(1s);
  j.refused("other.zarn", errorf("%w: other.zarn", Error(kinds::NoKey)));
  clock.advance(1s);
  j.verified("", pins({"cc"}));  // no name: nothing
  j.refused("", Error(kinds::NoKey));

  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Name, "other.zarn");
  EXPECT_FALSE(snap[0].Verified);
  EXPECT_EQ(snap[0].Problem, "this zarn name has published no TLS key fingerprint: other.zarn");
  EXPECT_EQ(snap[1].Name, "site.zarn");
  EXPECT_TRUE(snap[1].Verified);
  EXPECT_EQ(snap[1].Digests, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_LT(snap[1].At, snap[0].At);

  // A later outcome for a name replaces the earlier one, whichever way round.
  clock.advance(1s);
  j.refused("site.zarn", Error(kinds::KeyMismatch));
  clock.advance(1s);
  j.verified("other.zarn", pins({"dd"}));
  snap = j.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Name, "other.zarn");
  EXPECT_TRUE(snap[0].Verified);
  EXPECT_TRUE(snap[0].Problem.empty());
  EXPECT_EQ(snap[1].Name, "site.zarn");
  EXPECT_FALSE(snap[1].Verified);
  EXPECT_TRUE(snap[1].Digests.empty());
}

// A self-link report comes for a page that was delivered over a verified connection: it notes
// the entry and never turns it into a refusal.
TEST(CheckJournal, ASelfLinkReportIsANoteOnAVerifiedEntry) {
  checkJournal j;
  const Error report = errorf("%w (e.g. %s)", Error(kinds::AbsoluteLinks), "https://site.zarn/a");
  j.verified("site.zarn", pins({"aa"}));
  j.refused("Site.Zarn", report);
  j.refused("gone.zarn", report);  // its verification was dropped with a full table
  for (const char* name : {"site.zarn", "gone.zarn"}) {
    auto e = j.find(name);
    ASSERT_TRUE(e) << name;
    EXPECT_TRUE(e->Verified) << name;
    EXPECT_TRUE(e->Problem.empty()) << name;
    EXPECT_EQ(e->Note, report.message()) << name;
  }
  EXPECT_EQ(j.find("site.zarn")->Digests, std::vector<std::string>{"aa"});
}

TEST(CheckJournal, LeavesOutWhatTheBrowserOrUserCaused) {
  checkJournal j;
  const std::vector<Error> ignored = {
      errorf("%w for a.zarn (remote error: tls: bad certificate) — is the ZARN root installed "
             "and trusted in that browser?",
             Error(kinds::Refused)),
      errorf("%w (a.zarn)", Error(kinds::Closed)),
      errorf("request: %w", Error(kinds::Cancelled)),
      errorf("dial: %w", Error(kinds::ContextCanceled)),
      // Also where the kind is the second of two wrapped causes.
      errorf("both: %w and %w", Error(kinds::NoAnswer), Error(kinds::Closed)),
  };
  for (const auto& e : ignored) j.refused("a.zarn", e);
  EXPECT_TRUE(j.snapshot().empty());
  j.refused("a.zarn", errorf("%w: dial tcp: timeout", Error(kinds::NoAnswer)));
  EXPECT_EQ(j.snapshot().size(), 1u);
}

TEST(CheckJournal, ANetworkThatCutsAVerifiedConnectionRefusesNoKey) {
  checkJournal j;
  j.verified("a.zarn", pins({"aa"}));
  j.refused("a.zarn",
            errorf("%w: read the answer of the site: stream truncated", Error(kinds::Cut)));
  j.refused("a.zarn", errorf("%w: the answer stopped arriving for 6s", Error(kinds::Cut)));
  const auto e = j.find("a.zarn");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Verified);
  EXPECT_TRUE(e->Problem.empty());
}

TEST(CheckJournal, DropsTheWholeTableAtItsBound) {
  test::ManualClock clock(Instant{} + 1000h);
  checkJournal j(clock.fn());
  for (std::size_t i = 0; i < checkJournal::maxNames; ++i) {
    clock.advance(1s);
    j.verified("n" + std::to_string(i) + ".zarn", pins({"aa"}));
  }
  EXPECT_EQ(j.snapshot().size(), checkJournal::maxNames);
  // A known name at the bound only replaces its entry.
  j.refused("n0.zarn", Error(kinds::KeyMismatch));
  EXPECT_EQ(j.snapshot().size(), checkJournal::maxNames);
  // A new one starts over.
  j.verified("new.zarn", pins({"aa"}));
  auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Name, "new.zarn");
}

// What a preview opened is marked as such and gives way to what the user opened.
TEST(CheckJournal, PreviewsAreMarkedAndGiveWayToTheUsersOwn) {
  enum By { user, preview };
  struct Step {
    By by;
    bool verified;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool wantPreview;
    bool wantVerified;
  };
  const std::vector<Case> cases = {
      {"a preview alone", {{preview, true}}, true, true},
      {"the user after a preview", {{preview, true}, {user, false}}, false, false},
      {"a preview after the user", {{user, true}, {preview, false}}, false, true},
      {"a preview after a preview", {{preview, true}, {preview, false}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checkJournal j;
    for (const auto& step : c.steps) {
      if (step.verified) {
        j.verified("a.zarn", pins({"aa"}), step.by == preview);
      } else {
        j.refused("a.zarn", Error(kinds::KeyMismatch), step.by == preview);
      }
    }
    const auto e = j.find("a.zarn");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Preview, c.wantPreview);
    EXPECT_EQ(e->Verified, c.wantVerified);
  }
  // A preview's self-link report is no note on the user's entry.
  checkJournal j;
  j.verified("a.zarn", pins({"aa"}));
  j.refused("a.zarn", Error(kinds::AbsoluteLinks), true);
  EXPECT_TRUE(j.find("a.zarn")->Note.empty());
}

// A sites page scrolled with previews on must not empty the user's entries: previews are left
// out of a full table, and are the first to go when a name of the user's needs room.
TEST(CheckJournal, PreviewsNeverPushTheUsersEntriesOut) {
  checkJournal j;
  j.verified("mine.zarn", pins({"aa"}));
  for (std::size_t i = 1; i < checkJournal::maxNames; ++i) {
    j.verified("p" + std::to_string(i) + ".zarn", pins({"aa"}), true);
  }
  j.verified("one-more.zarn", pins({"aa"}), true);
  EXPECT_FALSE(j.find("one-more.zarn"));
  EXPECT_TRUE(j.find("mine.zarn"));
  j.verified("also-mine.zarn", pins({"aa"}));
  const auto snap = j.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(j.find("mine.zarn") && j.find("also-mine.zarn"));
}

TEST(CheckJournal, StatusPathsAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto p = newStatusPath();
    EXPECT_TRUE(std::regex_match(p, std::regex("/fenra/status/[0-9a-f]{32}"))) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace fenra::pages
