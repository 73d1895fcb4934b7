/*
 * Checks which authority TrustedCA and OwnBrowserCA hand back for a platform name and a given
 * state of the altls-ca folder, and which lines they log while deciding. The disk tests start from
 * an empty temporary folder: OwnBrowserCA creates the authority there, a test may then edit
 * ca.json by hand, and TrustedCA is asked what it makes of the result. Log lines gather in the
 * fixture across calls, so a test with several phases clears them before the next one.
 */
#include "altls/authority/activate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/platform_name.hpp"
#include "support/temp_dir.hpp"

namespace fenra::authority {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected on a platform of the Install class when the authority exists but its marker has never
// named a root.
const std::string notInstalled =
    "this device's certificate is not installed yet — install it to get the padlock. zarn sites "
    "still work and are still checked against the chain, with a certificate warning each time "
    "until you do.";
// Expected on the Import class; NeedsInstallNoteFor gives this text there whichever flag it is
// passed.
const std::string notImported =
    "this device has a certificate that has not been imported yet — until it is, zarn sites open "
    "with a certificate warning each time. They still work and are still checked against the "
    "chain; the padlock is what is missing.";
// Expected on the Install class when the marker names a root other than the current one.
const std::string zonesChanged =
    "the admin-zone list changed, so this device has a new certificate — install it again to get "
    "the padlock back. zarn sites still work and are still checked against the chain, with a "
    "certificate warning each time until you do.";

class ActivateTest : public ::testing::Test {
 protected:
  // The returned function holds a pointer to the fixture, so it must not be called after the test
  // has ended.
  LogFn log() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::string caDir() const { return files::join(tmp.path(), "altls-ca"); }

  test::TempDir tmp;
  std::vector<std::string> lines;
};

TEST(PlatformTest, ClassesAndTheRunningPlatform) {
  struct Case {
    const char* platform;
    TrustClass want;
  };
  // The match is exact and case-sensitive: "linux" is Install while "Linux" falls through to None,
  // as the empty name does.
  for (const auto& c : {Case{"windows", TrustClass::Install}, Case{"darwin", TrustClass::Install},
                        Case{"linux", TrustClass::Install}, Case{"ios", TrustClass::Install},
                        Case{"android", TrustClass::Import}, Case{"freebsd", TrustClass::None},
                        Case{"Linux", TrustClass::None}, Case{"", TrustClass::None}}) {
    EXPECT_EQ(trustClassOf(c.platform), c.want) << c.platform;
  }
  // Ties this test to a Linux host; on another system the expectation fails.
  EXPECT_EQ(platformName(), "linux");
}

TEST(PlatformTest, NeedsInstallNotes) {
  // The second argument says whether the authority was never installed. It picks between two texts
  // for the Install class and makes no difference for android.
  EXPECT_EQ(NeedsInstallNoteFor("android", true), notImported);
  EXPECT_EQ(NeedsInstallNoteFor("android", false), notImported);
  EXPECT_EQ(NeedsInstallNoteFor("linux", true), notInstalled);
  EXPECT_EQ(NeedsInstallNoteFor("windows", false), zonesChanged);
}

TEST_F(ActivateTest, UnlistedPlatformLeavesTheDiskAlone) {
  EXPECT_EQ(TrustedCA(tmp.path(), {"alpha"}, "plan9", log()), nullptr);
  ASSERT_TRUE(OwnBrowserCA(tmp.path(), {"alpha"}, log()));
  // OpenLocalCA replaces an authority whose zones differ, so a request for beta against a stored
  // alpha is the one that could disturb ca.json. On an unlisted platform the bytes must stay as
  // they were.
  const auto before = files::readFile(files::join(caDir(), "ca.json")).value_or("");
  EXPECT_EQ(TrustedCA(tmp.path(), {"beta"}, "plan9", log()), nullptr);
  EXPECT_EQ(files::readFile(files::join(caDir(), "ca.json")).value_or(""), before);  // not replaced
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(ActivateTest, FirstStartThenTheInstalledMarkerDecides) {
  // Nothing on disk: the trusted mode stays off, silently, and creates nothing.
  EXPECT_EQ(TrustedCA(tmp.path(), {"alpha"}, "linux", log()), nullptr);
  EXPECT_FALSE(files::exists(caDir()));
  auto own = OwnBrowserCA(tmp.path(), {"alpha"}, log());
  ASSERT_TRUE(own);
  EXPECT_THAT(lines, IsEmpty());

  // Created but never installed.
  EXPECT_EQ(TrustedCA(tmp.path(), {"alpha"}, "linux", log()), nullptr);
  EXPECT_EQ(TrustedCA(tmp.path(), {"alpha"}, "android", log()), nullptr);
  // One line for each refused call, in call order: linux gets the install text, android the import
  // text.
  EXPECT_THAT(lines, ElementsAre(notInstalled, notImported));
  lines.clear();

  // Installed: the same root comes back.
  ASSERT_TRUE(own->MarkInstalled());
  // The marker was set through another object, so TrustedCA can learn of it only from the folder.
  auto trusted = TrustedCA(tmp.path(), {"alpha"}, "linux", log());
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->RootFingerprint(), own->RootFingerprint());
  EXPECT_THAT(lines, IsEmpty());

  // The zone list changed: the replaced authority needs installing again.
  auto older = std::string(64, 'a');
  const std::string state = files::join(caDir(), "ca.json");
  auto text = files::readFile(state).value();
  // The fingerprint occurs twice in ca.json, as root_fingerprint and as the marker. Searching for
  // it together with the closing quote, newline and brace finds the marker, which is the last
  // entry. Exactly 64 characters are swapped, so the quote and brace stay in place.
  text.replace(text.find(own->RootFingerprint() + "\"\n}"), 64, older);
  ASSERT_TRUE(files::writeFile(state, text));
  EXPECT_EQ(TrustedCA(tmp.path(), {"alpha"}, "windows", log()), nullptr);
  EXPECT_THAT(lines, ElementsAre(zonesChanged));
}

TEST_F(ActivateTest, UntrackedMarkerIsTrusted) {
  auto own = OwnBrowserCA(tmp.path(), {"alpha"}, log());
  ASSERT_TRUE(own);
  const std::string state = files::join(caDir(), "ca.json");
  auto text = files::readFile(state).value();
  // The replacement runs to the end of the file, so the new text has to bring its own closing
  // brace. A null marker means the installation is not tracked, which counts as installed, unlike
  // the empty string.
  text.replace(text.find("\"installed_fingerprint\": \"\""), std::string::npos,
               "\"installed_fingerprint\": null\n}\n");
  ASSERT_TRUE(files::writeFile(state, text));
  auto trusted = TrustedCA(tmp.path(), {"alpha"}, "darwin", log());
  ASSERT_TRUE(trusted);
  EXPECT_FALSE(trusted->NeedsInstall());
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(ActivateTest, DroppedZonesAreLoggedAndAllDroppedDisablesBoth) {
  ASSERT_TRUE(OwnBrowserCA(tmp.path(), {"alpha", "com"}, log()));
  // The zone "com" is itself the public suffix, hence the same text in both fields.
  const auto note = DroppedZonesNote({DroppedZone{"com", "com"}}, "en");
  ASSERT_FALSE(note.empty());
  EXPECT_THAT(lines, ElementsAre(note));
  lines.clear();

  // The zones stand in sorted order here while the calls below pass "com" first; the equal texts
  // show that the caller's order does not reach the message.
  const auto allNote = DroppedZonesNote(filterPublicSuffixZones({"co.uk", "com"}).dropped, "en");
  const std::string refusal =
      "altls: refusing to create a certificate authority with no permitted zones: " + allNote;
  // With no zone left both calls fail for the same reason, but each wraps it in its own line,
  // naming its own fallback: passthrough or plain http.
  EXPECT_EQ(TrustedCA(tmp.path(), {"com", "co.uk"}, "linux", log()), nullptr);
  EXPECT_EQ(OwnBrowserCA(tmp.path(), {"com", "co.uk"}, log()), nullptr);
  EXPECT_THAT(lines, ElementsAre("the trusted mode is set up but unusable (" + refusal +
                                     ") — using passthrough",
                                 "the in-app browser has no certificate authority (" + refusal +
                                     ") — using plain http"));
  // Without a log function the same calls just answer.
  EXPECT_EQ(TrustedCA(tmp.path(), {"com"}, "linux", nullptr), nullptr);
  EXPECT_EQ(OwnBrowserCA(tmp.path(), {"com"}, nullptr), nullptr);
}

}  // namespace
}  // namespace fenra::authority
