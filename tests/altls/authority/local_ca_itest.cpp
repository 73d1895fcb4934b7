// The authority's certificates checked by a verifier of its own: the openssl command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/local_ca.hpp"
#include "altls/authority/trust_store.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"
#include "support/x509_forge.hpp"

namespace fenra::authority {
namespace {

using ::testing::HasSubstr;

// Creates an authority for alpha and beta in a temporary folder and hands its files to the openssl
// command, which must be on the path. Nothing of the authority's own checking code takes part in
// the verdict.
class OpensslVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = OpenLocalCA(tmp.path(), {"alpha", "beta"}).value();
    caDir = files::join(tmp.path(), "altls-ca");
  }
  // Writing the same name again replaces the earlier file, so each certificate has to be verified
  // before the next one is written.
  std::string write(const std::string& name, const std::string& der) {
    const std::string p = files::join(tmp.path(), name);
    EXPECT_TRUE(files::writeFile(p, pemEncode("CERTIFICATE", der)));
    return p;
  }
  // openssl verify for a TLS server, the root as the only anchor.
  RunOutput verify(const std::string& leafFile, const std::string& host) {
    // The intermediate is passed as untrusted: it may help to build the chain but cannot end it,
    // so the signatures and name constraints up to the root all count.
    std::vector<std::string> args = {"verify",
                                     "-purpose",
                                     "sslserver",
                                     "-CAfile",
                                     files::join(caDir, "root.crt"),
                                     "-untrusted",
                                     files::join(caDir, "intermediate.crt")};
    // Without a host the name comparison is left out, so a forged leaf is judged on its chain
    // alone.
    if (!host.empty()) {
      args.push_back("-verify_hostname");
      args.push_back(host);
    }
    args.push_back(leafFile);
    return ExecRunner(Context(), "openssl", args);
  }

  test::TempDir tmp;
  std::shared_ptr<LocalCA> ca;
  std::string caDir;
};

TEST_F(OpensslVerifyTest, OurLeavesVerify) {
  // Covers a name below a zone, the zone itself and a name several labels deep.
  for (const char* name : {"shop.alpha", "beta", "deep.sub.beta"}) {
    auto leaf = ca->IssueNoted(name, LeafNote{"checked", {"unit"}}).value();
    const auto r = verify(write("leaf.pem", leaf.chain[0]), name);
    EXPECT_FALSE(r.err) << name << ": " << r.err->message();
    EXPECT_THAT(r.output, HasSubstr(": OK")) << name;
  }
  auto leaf = ca->Issue("shop.alpha").value();
  // Both names lie inside alpha, so the constraints hold and the mismatch is the one reason left
  // to fail.
  const auto wrongHost = verify(write("leaf.pem", leaf.chain[0]), "other.alpha");
  ASSERT_TRUE(wrongHost.err);
  EXPECT_THAT(wrongHost.output, HasSubstr("hostname mismatch"));
}

TEST_F(OpensslVerifyTest, LeavesSignedBehindTheAuthoritysBackFail) {
  // Signing with the intermediate key from disk bypasses the zone check in Issue, which leaves the
  // constraints in the certificates to stop the leaf.
  auto inter = parseCertPEM(files::readFile(files::join(caDir, "intermediate.crt")).value());
  auto key = parseECKeyDER(
      firstPemBlock(files::readFile(files::join(caDir, "intermediate.key")).value())->bytes);
  ASSERT_TRUE(inter && key);
  struct Case {
    const char* san;
    const char* want;
  };
  // "alpha.example" has the zone as its first label, not its last, so it is outside. Addresses
  // fail as excluded, because both address families are ruled out as a whole.
  for (const auto& c : {Case{"DNS:bank.example", "permitted subtree violation"},
                        Case{"DNS:alpha.example", "permitted subtree violation"},
                        Case{"IP:10.0.0.1", "excluded subtree violation"},
                        Case{"IP:2001:db8::1", "excluded subtree violation"}}) {
    const auto r =
        verify(write("forged.pem", test::forgeLeafDER(c.san, inter->get(), key->get())), "");
    ASSERT_TRUE(r.err) << c.san;
    EXPECT_THAT(r.output, HasSubstr(c.want)) << c.san;
  }
}

}  // namespace
}  // namespace fenra::authority
