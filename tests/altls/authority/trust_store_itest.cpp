// The trust stores against the real programs: NSS certutil on temporary databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "altls/authority/trust_store.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x509_forge.hpp"

namespace fenra::authority {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Reads a database back through certutil itself rather than through the store under test. A
// failing command marks the test as failed but does not stop it.
std::string listing(const std::string& dir) {
  auto r = ExecRunner(Context(), "certutil", {"-L", "-d", "sql:" + dir});
  EXPECT_FALSE(r.err) << r.err->message();
  return r.output;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The line of the listing that names the nickname: "<nickname>   <trust>".
std::string trustOf(const std::string& list, const std::string& nickname) {
  for (const auto line : splitOn(list, '\n')) {
    // The space after the nickname keeps a label from matching a longer one that starts with it.
    // For "root   C,," the rest of the line is trimmed to "C,,".
    if (line.starts_with(nickname + " "))
      return std::string(trimSpace(line.substr(nickname.size())));
  }
  return "<absent>";
}

class NssTest : public ::testing::Test {
 protected:
  // Both variables are built from tmp, which must therefore be declared ahead of them. With HOME
  // and TMPDIR inside it, the real certutil works on throwaway databases and never on those of the
  // person running the tests.
  NssTest() : home_("HOME", home()), tmpdir_("TMPDIR", tmp.path()) {}
  std::string home() const { return files::join(tmp.path(), "home"); }

  test::TempDir tmp;
  test::TempDir state;
  Context ctx;
  test::ScopedEnv home_;
  test::ScopedEnv tmpdir_;
};

TEST_F(NssTest, InstallReinstallAndRemoveInARealDatabase) {
  auto ca = OpenLocalCA(state.path(), {"alpha"}).value();
  const std::string db = files::join(tmp.path(), "fresh/nssdb");
  // The last argument lets the store create its own database folder. Nothing exists at this path
  // yet, so Available is called first to make it.
  nssStore store(ExecRunner, db, "Test NSS", true);
  ASSERT_TRUE(store.Available(ctx).ok);
  const std::string label = trustStoreLabel(ca->RootFingerprint());

  ASSERT_TRUE(store.Install(ctx, ca->RootPEM(), label));
  // The three fields stand for TLS, mail and code signing. C in the first makes the root a trusted
  // issuer of server certificates; the empty others grant nothing.
  EXPECT_EQ(trustOf(listing(db), label), "C,,");
  ASSERT_TRUE(store.Install(ctx, ca->RootPEM(), label));  // the earlier entry is replaced
  EXPECT_EQ(countOf(listing(db), label), 1);
  EXPECT_EQ(trustOf(listing(db), label), "C,,");

  // NSS itself takes the root as an authority for TLS servers.
  auto v = ExecRunner(ctx, "certutil", {"-V", "-d", "sql:" + db, "-n", label, "-u", "L"});
  EXPECT_FALSE(v.err) << v.err->message();
  EXPECT_THAT(v.output, HasSubstr("certificate is valid"));

  auto cert = parseCertPEM(ca->RootPEM()).value();
  ASSERT_TRUE(store.Remove(ctx, cert.get(), label));
  EXPECT_EQ(trustOf(listing(db), label), "<absent>");
  // A second removal finds no such nickname, and certutil's failure is passed on as an error
  // rather than counted as done.
  const auto again = store.Remove(ctx, cert.get(), label);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("certutil: exit status "));
  // The temporary certificate files are made in TMPDIR under names starting with "zarn-", so none
  // may be left there.
  EXPECT_THAT(test::listDir(tmp.path()), Not(testing::Contains(testing::StartsWith("zarn-"))));
}

// NSS, which Chrome and Firefox use on Linux, enforces the name constraint: a leaf for a name
// outside the zones signed with the intermediate's own key is refused, ours is accepted.
TEST_F(NssTest, NssEnforcesTheNameConstraint) {
  auto ca = OpenLocalCA(state.path(), {"alpha"}).value();
  const std::string db = files::join(tmp.path(), "db");
  nssStore store(ExecRunner, db, "Test NSS", true);
  ASSERT_TRUE(store.Available(ctx).ok);
  ASSERT_TRUE(store.Install(ctx, ca->RootPEM(), "root"));
  const std::string caDir = files::join(state.path(), "altls-ca");
  auto run = [&](std::vector<std::string> args) { return ExecRunner(ctx, "certutil", args); };
  auto add = [&](const std::string& nick, const std::string& der) {
    const std::string p = files::join(tmp.path(), nick + ".pem");
    ASSERT_TRUE(files::writeFile(p, pemEncode("CERTIFICATE", der)));
    // Imported with ",,", a certificate has no trust of its own, so its verification has to
    // succeed through the chain up to the installed root.
    auto r = run({"-A", "-d", "sql:" + db, "-n", nick, "-t", ",,", "-i", p});
    ASSERT_FALSE(r.err) << r.err->message();
  };
  auto issued = ca->Issue("shop.alpha").value();
  // The chain holds the leaf first and the intermediate second. The intermediate is imported too,
  // because NSS needs it in the database to link a leaf to the root.
  add("intermediate", issued.chain[1]);
  add("ours", issued.chain[0]);
  // Signing with the authority's real intermediate key gives the forged leaf a valid signature,
  // which leaves its name as the reason for refusal.
  const auto interKey = parseECKeyDER(
      firstPemBlock(files::readFile(files::join(caDir, "intermediate.key")).value())->bytes);
  auto inter = parseCertDER(issued.chain[1]).value();
  add("forged", test::forgeLeafDER("DNS:bank.example", inter.get(), interKey->get()));

  auto ours = run({"-V", "-d", "sql:" + db, "-n", "ours", "-u", "V"});
  EXPECT_FALSE(ours.err) << ours.err->message();
  EXPECT_THAT(ours.output, HasSubstr("certificate is valid"));
  // The server check ends with an error status here, yet the output is still captured, and it has
  // to name the constraint: failing for another cause would prove nothing.
  auto forged = run({"-V", "-d", "sql:" + db, "-n", "forged", "-u", "V"});
  ASSERT_TRUE(forged.err);
  EXPECT_THAT(forged.output, HasSubstr("is not permitted to issue a certificate with this name"));
}

// The whole installation for an authority on Linux: the Chrome/Chromium database under the home
// folder and a Firefox profile, then a replacement that takes the old root out of both.
TEST_F(NssTest, InstallForCAIntoChromeAndFirefoxThenReplace) {
  const std::string profile = files::join(home(), ".mozilla/firefox/abc.default-release");
  ASSERT_TRUE(files::makeDirs(profile));
  // A profile counts as usable once it has a certificate database, so one is made before the
  // stores are collected; the empty password keeps certutil from prompting.
  auto made = ExecRunner(ctx, "certutil", {"-N", "--empty-password", "-d", "sql:" + profile});
  ASSERT_FALSE(made.err) << made.err->message();
  const std::string chrome = files::join(home(), ".pki/nssdb");

  auto first = OpenLocalCA(state.path(), {"alpha"}).value();
  const auto stores = storesFor("linux");
  auto report = InstallForCA(ctx, stores, first);
  EXPECT_THAT(report.results,
              ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""},
                          Result{"Firefox (abc.default-release)", true, false, ""}));
  EXPECT_FALSE(report.err);
  EXPECT_FALSE(first->NeedsInstall());
  const std::string oldLabel = trustStoreLabel(first->RootFingerprint());
  EXPECT_EQ(trustOf(listing(chrome), oldLabel), "C,,");
  EXPECT_EQ(trustOf(listing(profile), oldLabel), "C,,");

  // Opening the same state folder with another zone list makes a new root, while the first object
  // still describes the old one.
  auto second = OpenLocalCA(state.path(), {"alpha", "beta"}).value();
  report = InstallForCA(ctx, storesFor("linux"), second);
  // Two stores give two results for taking out the old root and two for adding the new one.
  EXPECT_EQ(report.results.size(), 4u);
  for (const auto& r : report.results) EXPECT_TRUE(r.Done) << r.Store << ": " << r.Detail;
  const std::string newLabel = trustStoreLabel(second->RootFingerprint());
  for (const auto& db : {chrome, profile}) {
    EXPECT_EQ(trustOf(listing(db), oldLabel), "<absent>") << db;
    EXPECT_EQ(trustOf(listing(db), newLabel), "C,,") << db;
  }
  // Loading the authority again from disk shows that the mark was saved, not just set in memory.
  EXPECT_FALSE(LoadLocalCA(state.path())->NeedsInstall());
}

}  // namespace
}  // namespace fenra::authority
