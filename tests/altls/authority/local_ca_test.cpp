/*
 * Follows a local certificate authority through its life on real files: created for a list of
 * zones, reopened, replaced, damaged, marked as installed or removed, and deleted. Most tests open
 * it through the LocalCATest fixture, then read the same folder back and parse it with OpenSSL, so
 * the assertions cover what was stored as well as what the object reports. The file ca.json ties
 * the zones, the root fingerprint and the installed marker together, and many tests compare or
 * edit its exact text. Issued leaves are checked by a separate chain verification, and forged ones
 * show what the certificates themselves forbid.
 */
#include "altls/authority/local_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/temp_dir.hpp"
#include "support/x509_forge.hpp"

namespace fenra::authority {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// An unreadable file gives an empty string, so the test fails on its comparison instead of on an
// exception.
std::string readOrEmpty(const std::string& p) { return files::readFile(p).value_or(""); }

// Failures are recorded with EXPECT and returned as null, because the ASSERT macros cannot be used
// in a function that returns a value. Callers have to assert the pointer before using it.
X509Ptr readCert(const std::string& file) {
  const auto block = firstPemBlock(readOrEmpty(file));
  EXPECT_TRUE(block.has_value()) << file;
  if (!block) return nullptr;
  EXPECT_EQ(block->type, "CERTIFICATE");
  auto c = parseCertDER(block->bytes);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

PkeyPtr readKey(const std::string& file) {
  const auto block = firstPemBlock(readOrEmpty(file));
  EXPECT_TRUE(block.has_value()) << file;
  if (!block) return nullptr;
  // This PEM label stands for the SEC1 form of an EC key; a PKCS#8 key would be labelled "PRIVATE
  // KEY" and fail here.
  EXPECT_EQ(block->type, "EC PRIVATE KEY");
  auto k = parseECKeyDER(block->bytes);
  EXPECT_TRUE(k.has_value());
  return k ? std::move(*k) : nullptr;
}

std::string derOf(const X509* c) { return certDER(c).value_or(""); }

// Builds the expected ca.json byte for byte, with its indentation, key order and final newline.
// The marker is inserted as raw JSON, so callers pass the quotes themselves ("\"\"" for an empty
// string, "null" for null). Zones are not escaped, so this suits plain names only.
std::string caJSON(const std::vector<std::string>& zones, const std::string& fp,
                   const std::string& installedJSON) {
  std::string out = "{\n  \"zones\": [\n";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    out += "    \"" + zones[i] + "\"" + (i + 1 < zones.size() ? ",\n" : "\n");
  }
  return out + "  ],\n  \"root_fingerprint\": \"" + fp +
         "\",\n  \"installed_fingerprint\": " + installedJSON + "\n}\n";
}

// Takes the length from the ASN.1 string, since the data may hold zero bytes, as the address
// ranges in the name constraints do.
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Returns entries such as "CN=shop.alpha" in the order they are encoded, so a comparison with
// ElementsAre checks that order too.
std::vector<std::string> subjectEntries(const X509* c) {
  std::vector<std::string> out;
  const X509_NAME* n = X509_get_subject_name(c);
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                  asn1Text(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

long secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0;
  int secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, from, to), 1);
  // OpenSSL splits the difference into days and remaining seconds: 25 hours come back as 1 and
  // 3600, giving 90000.
  return days * 86400L + secs;
}

// Negative for a time in the past: a start one hour ago gives about -3600.
long secondsFromNow(const ASN1_TIME* t) {
  ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
  const long s = secondsBetween(now, t);
  ASN1_TIME_free(now);
  return s;
}

bool isCritical(const X509* c, int nid) {
  // Starting at -1 searches from the first extension. A missing one gives a negative index, which
  // counts as not critical.
  const int i = X509_get_ext_by_NID(c, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(c, i)) == 1;
}

// Each test gets a temporary folder of its own, and the authority lives in altls-ca below it. A
// failed open is recorded and returned as null, so tests assert the pointer before going on.
class LocalCATest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalCA> open(const std::vector<std::string>& zones) {
    auto ca = OpenLocalCA(tmp.path(), zones);
    EXPECT_TRUE(ca.has_value()) << (ca ? "" : ca.error().message());
    return ca ? *ca : nullptr;
  }
  std::string dir() const { return files::join(tmp.path(), "altls-ca"); }
  std::string file(std::string_view name) const { return files::join(dir(), name); }

  test::TempDir tmp;
};

TEST(ZonesTest, NormaliseAndCompare) {
  // Blanks and outer dots are stripped and case is folded, so " .Alpha. " becomes "alpha" and
  // merges with the second entry; the empty one is dropped.
  EXPECT_THAT(normaliseZones({" .Alpha. ", "alpha", ""}), ElementsAre("alpha"));
  EXPECT_THAT(normaliseZones({"beta", "Alpha"}), ElementsAre("alpha", "beta"));
  EXPECT_THAT(normaliseZones({"..", " ", "\t"}), ElementsAre());
  // Zones compare as sets in normalised form, so neither order, case nor a final dot matters.
  EXPECT_TRUE(sameZones({"beta", "ALPHA."}, {"alpha", "beta"}));
  EXPECT_FALSE(sameZones({"alpha"}, {"alpha", "beta"}));
  // The label carries the first 12 characters of the fingerprint.
  EXPECT_EQ(trustStoreLabel("0123456789abcdef0123"), "zarn local root 0123456789ab");
}

TEST_F(LocalCATest, CreatesPrivateFilesAndExactState) {
  auto ca = open({"beta", " Alpha."});
  ASSERT_TRUE(ca);
  EXPECT_THAT(ca->Zones(), ElementsAre("alpha", "beta"));
  // An exact listing, so a leftover temporary file would fail it as well.
  EXPECT_THAT(test::listDir(dir()), ElementsAre("ca.json", "intermediate.crt", "intermediate.key",
                                                "root.crt", "root.key"));
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. Certificates are held to the
  // same 0600 as keys.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& name : test::listDir(dir())) {
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto root = readCert(file("root.crt"));
  ASSERT_TRUE(root);
  // The fingerprint is taken over the DER bytes, not over the PEM text in the file.
  EXPECT_EQ(ca->RootFingerprint(), sha256Hex(derOf(root.get())));
  EXPECT_EQ(ca->RootPEM(), readOrEmpty(file("root.crt")));
  // A new authority stores an empty marker, which means never installed; null would mean not
  // tracked and would ask for no installation.
  EXPECT_EQ(readOrEmpty(file("ca.json")), caJSON({"alpha", "beta"}, ca->RootFingerprint(), "\"\""));
  EXPECT_TRUE(ca->NeedsInstall());
  EXPECT_TRUE(ca->NeverInstalled());
  EXPECT_FALSE(ca->Superseded().has_value());

  // The keys on disk belong to the certificates beside them.
  auto rootKey = readKey(file("root.key"));
  auto inter = readCert(file("intermediate.crt"));
  auto interKey = readKey(file("intermediate.key"));
  ASSERT_TRUE(rootKey && inter && interKey);
  EXPECT_EQ(X509_check_private_key(root.get(), rootKey.get()), 1);
  EXPECT_EQ(X509_check_private_key(inter.get(), interKey.get()), 1);

  const auto spki = ca->SPKIHashes();
  ASSERT_EQ(spki.size(), 2u);
  // A SHA-256 hash has 32 bytes, which base64 turns into 44 characters including padding.
  EXPECT_EQ(spki[0].size(), 44u);
  EXPECT_EQ(spki[1].size(), 44u);
  unsigned char* pub = nullptr;
  // With a null target OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free. The hash covers the public key structure, not the whole certificate, and the
  // root's comes first.
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(root.get()), &pub);
  ASSERT_GT(n, 0);
  EXPECT_EQ(spki[0], base64Std(sha256(std::string(reinterpret_cast<char*>(pub), n))));
  OPENSSL_free(pub);
  EXPECT_NE(spki[0], spki[1]);
}

TEST_F(LocalCATest, RootAndIntermediateFollowTheProfile) {
  auto ca = open({"beta", "alpha"});
  ASSERT_TRUE(ca);
  auto root = readCert(file("root.crt"));
  auto inter = readCert(file("intermediate.crt"));
  ASSERT_TRUE(root && inter);
  struct Want {
    const X509* cert;
    const char* cn;
    const X509* issuer;
  };
  // The root is listed as its own issuer, so one loop checks its self-signature and the root's
  // signature on the intermediate.
  for (const auto& w : {Want{root.get(), "zarn local root", root.get()},
                        Want{inter.get(), "zarn local intermediate", root.get()}}) {
    SCOPED_TRACE(w.cn);
    // Some of the OpenSSL calls below take a non-const certificate even though they only inspect
    // it.
    X509* c = const_cast<X509*>(w.cert);
    EXPECT_THAT(subjectEntries(c), ElementsAre(std::string("CN=") + w.cn));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(w.issuer)), 0);
    EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);
    const EVP_PKEY* pk = X509_get0_pubkey(c);
    char group[32] = {};
    std::size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pk, group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(c, X509_get0_pubkey(w.issuer)), 1);
    // Validity: one hour back, 1825 days ahead.
    EXPECT_EQ(secondsBetween(X509_get0_notBefore(c), X509_get0_notAfter(c)), 3600L + 1825L * 86400);
    // The 60 seconds allow for the time between creating the authority and this check.
    EXPECT_NEAR(secondsFromNow(X509_get0_notBefore(c)), -3600, 60);
    // A 128-bit serial at most.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
    EXPECT_LE(BN_num_bits(serial), 128);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(serial);

    EXPECT_TRUE(X509_get_extension_flags(c) & EXFLAG_CA);
    // OpenSSL reports -1 when the certificate sets no path length.
    EXPECT_EQ(X509_get_pathlen(c), -1);
    EXPECT_TRUE(isCritical(c, NID_basic_constraints));
    EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    // Extended key usage and alternative names must be absent from both authority certificates; a
    // lookup gives -1 for a missing extension.
    EXPECT_EQ(X509_get_ext_by_NID(c, NID_ext_key_usage, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(c, NID_subject_alt_name, -1), -1);
    EXPECT_NE(X509_get0_subject_key_id(c), nullptr);

    // Critical means that a verifier which does not understand the constraints has to reject the
    // certificate instead of ignoring them.
    ASSERT_TRUE(isCritical(c, NID_name_constraints));
    auto* nc =
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_name_constraints, nullptr, nullptr));
    ASSERT_NE(nc, nullptr);
    std::vector<std::string> permitted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
      ASSERT_EQ(gn->type, GEN_DNS);
      permitted.push_back(asn1Text(gn->d.dNSName));
    }
    EXPECT_THAT(permitted, ElementsAre("alpha", "beta"));
    std::vector<std::string> excluded;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
      // Entries of an unexpected type become "other", so they still show up in the exact
      // comparison below.
      excluded.push_back(gn->type == GEN_IPADD   ? "ip:" + hexLower(asn1Text(gn->d.iPAddress))
                         : gn->type == GEN_EMAIL ? "email:" + asn1Text(gn->d.rfc822Name)
                                                 : "other");
    }
    // An address range is the address followed by its mask: 4 + 4 bytes for IPv4 give 16 hex
    // digits, 16 + 16 bytes for IPv6 give 64. A zero mask matches all addresses of the family.
    EXPECT_THAT(excluded,
                ElementsAre("ip:" + std::string(16, '0'), "ip:" + std::string(64, '0'), "email:"));
    NAME_CONSTRAINTS_free(nc);
  }
  // The intermediate names the root's key as its issuer's.
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(inter.get());
  ASSERT_NE(akid, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, X509_get0_subject_key_id(root.get())), 0);
}

TEST_F(LocalCATest, ReopeningWithTheSameZonesTouchesNothing) {
  auto first = open({"alpha", "beta"});
  ASSERT_TRUE(first);
  // The inode is kept beside the contents, because a file replaced by an identical new one would
  // differ only there.
  std::map<std::string, std::pair<std::string, ino_t>> before;
  for (const auto& name : test::listDir(dir())) {
    struct stat st {};
    ::stat(file(name).c_str(), &st);
    before[name] = {readOrEmpty(file(name)), st.st_ino};
  }
  // Other order, case, blanks and dots, but the same zones once normalised.
  auto again = open({"BETA", " alpha."});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RootFingerprint(), first->RootFingerprint());
  EXPECT_FALSE(again->Superseded().has_value());
  for (const auto& name : test::listDir(dir())) {
    struct stat st {};
    ::stat(file(name).c_str(), &st);
    // A file that was not there before gets an empty entry from the map lookup and fails the
    // comparison too.
    EXPECT_EQ(before[name], std::make_pair(readOrEmpty(file(name)), st.st_ino)) << name;
  }
}

// Zones are text from the configuration; whatever they hold must survive the state file.
TEST_F(LocalCATest, UnusualZoneTextRoundTripsThroughTheStateFile) {
  auto ca = open({"q\"uo\\te", "tab\tin"});
  ASSERT_TRUE(ca);
  // The first zone holds a quote and a backslash followed by the letter t; the second holds a real
  // tab. Both have to be escaped in the JSON, so the backslash is doubled and the tab becomes \t.
  EXPECT_THAT(readOrEmpty(file("ca.json")),
              HasSubstr("\"zones\": [\n    \"q\\\"uo\\\\te\",\n    \"tab\\tin\"\n  ],"));
  // Reopening compares the decoded zones. If escaping lost a character, they would differ and the
  // authority would be replaced.
  auto again = open({"tab\tin", "Q\"UO\\TE"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RootFingerprint(), ca->RootFingerprint());
  EXPECT_FALSE(again->Superseded().has_value());
}

// Connection tasks issue and check leaves at once, while the trust operations move the marker.
TEST_F(LocalCATest, IssuingFromManyThreads) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread and round number make each name unique, so no leaf is requested twice.
        const std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".alpha";
        auto leaf = ca->Issue(host);
        if (leaf && ca->AcceptsLeaf(leaf->chain[0], host, std::chrono::system_clock::now())) {
          ++good;
        }
        // Thread 0 alone moves the marker, and its result is ignored; issuing must not depend on
        // the marker's state.
        if (t == 0) (void)(i % 2 == 0 ? ca->MarkInstalled() : ca->MarkRemoved());
        (void)ca->NeedsInstall();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 20 names each; a leaf counts once it was both issued and accepted.
  EXPECT_EQ(good.load(), 80);
}

TEST_F(LocalCATest, NewZonesReplaceTheAuthorityAndRememberTheOldRoot) {
  auto old = open({"alpha"});
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->MarkInstalled());
  // Read before the next open, which overwrites these files.
  const std::string oldRootKey = readOrEmpty(file("root.key"));
  const std::string oldInterKey = readOrEmpty(file("intermediate.key"));

  // Adding a zone is enough for a replacement, even though alpha stays: the constraints are part
  // of the signed certificates.
  auto fresh = open({"alpha", "gamma"});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->RootFingerprint(), old->RootFingerprint());
  const auto sup = fresh->Superseded();
  ASSERT_TRUE(sup.has_value());
  EXPECT_EQ(sup->Fingerprint, old->RootFingerprint());
  EXPECT_EQ(sup->Subject, "zarn local root");
  // The root.crt file now holds the new root, so the record has to carry the old certificate
  // itself.
  EXPECT_EQ(sup->PEM, old->RootPEM());
  EXPECT_NE(readOrEmpty(file("root.key")), oldRootKey);
  EXPECT_NE(readOrEmpty(file("intermediate.key")), oldInterKey);
  // The old marker is not carried over: it was set for the old root, and the new one has not been
  // installed.
  EXPECT_EQ(readOrEmpty(file("ca.json")),
            caJSON({"alpha", "gamma"}, fresh->RootFingerprint(), "\"\""));
  EXPECT_TRUE(fresh->NeverInstalled());
}

// Reopens with unchanged zones after each kind of damage. An intact store would be reused, so a
// new fingerprint shows that the damage was noticed, and unlike a change of zones it leaves no
// record of the old root.
TEST(LocalCADamageTest, DamagedStoreIsReplacedWithoutSupersededRecord) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
  };
  // The damage functions hold this helper by reference, so it has to outlive the table.
  auto at = [](const std::string& dir, const char* name) { return files::join(dir, name); };
  const std::vector<Case> cases = {
      {"intermediate.key missing",
       [&](const std::string& d) { ::unlink(at(d, "intermediate.key").c_str()); }},
      {"ca.json not JSON",
       [&](const std::string& d) { (void)files::writeFile(at(d, "ca.json"), "{"); }},
      {"installed marker of the wrong type",
       [&](const std::string& d) {
         auto text = readOrEmpty(at(d, "ca.json"));
         // Replaces the rest of the file, closing brace included, so the JSON stays valid and just
         // the marker's type is wrong.
         text.replace(text.find("\"installed_fingerprint\""), std::string::npos,
                      "\"installed_fingerprint\": 7\n}\n");
         (void)files::writeFile(at(d, "ca.json"), text);
       }},
      {"root.crt without a PEM block",
       [&](const std::string& d) { (void)files::writeFile(at(d, "root.crt"), "not pem"); }},
      // What an interrupted replacement can leave: keys that belong to other certificates.
      {"keys swapped",
       [&](const std::string& d) {
         // The root key is kept aside first, because the next line overwrites its file.
         const auto r = readOrEmpty(at(d, "root.key"));
         (void)files::writeFile(at(d, "root.key"), readOrEmpty(at(d, "intermediate.key")));
         (void)files::writeFile(at(d, "intermediate.key"), r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto first = OpenLocalCA(tmp.path(), {"alpha"});
    ASSERT_TRUE(first);
    c.damage(files::join(tmp.path(), "altls-ca"));
    // Loading reports the damage as null and repairs nothing; it is the open below that creates a
    // new authority.
    EXPECT_EQ(LoadLocalCA(tmp.path()), nullptr);
    auto second = OpenLocalCA(tmp.path(), {"alpha"});
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->RootFingerprint(), (*first)->RootFingerprint());
    EXPECT_FALSE((*second)->Superseded().has_value());
    EXPECT_TRUE((*second)->NeverInstalled());
  }
}

TEST_F(LocalCATest, InstalledMarkerStates) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  const std::string fp = ca->RootFingerprint();
  struct Case {
    std::string json;  // the value of installed_fingerprint, or "" for a missing key
    bool needsInstall;
    bool neverInstalled;
  };
  // A null or missing marker means the installation is not tracked, so nothing is asked of the
  // user. An empty one means never installed. A different fingerprint means an earlier root was
  // installed, so this one still needs it but does not count as never installed.
  const std::vector<Case> cases = {
      {"null", false, false},
      {"", false, false},
      {"\"\"", true, true},
      {"\"" + fp + "\"", false, false},
      {"\"" + std::string(64, 'a') + "\"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.empty() ? "missing" : c.json);
    // For the missing key the "0" is a filler; the next line replaces the whole text with one that
    // lacks the entry.
    std::string text = caJSON({"alpha"}, fp, c.json.empty() ? "0" : c.json);
    if (c.json.empty()) text = "{\"zones\": [\"alpha\"], \"root_fingerprint\": \"" + fp + "\"}";
    ASSERT_TRUE(files::writeFile(file("ca.json"), text));
    auto loaded = LoadLocalCA(tmp.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->NeedsInstall(), c.needsInstall);
    EXPECT_EQ(loaded->NeverInstalled(), c.neverInstalled);
    // Opening must read the marker as loading does, because the zones still match and the store is
    // kept.
    auto reopened = open({"alpha"});
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->NeedsInstall(), c.needsInstall);
    EXPECT_EQ(readOrEmpty(file("ca.json")), text);  // reopening never rewrites
  }
}

TEST_F(LocalCATest, MarkersPersistAndCopiesOnOneFolderDoNotRace) {
  // The zones are equal, so the second open loads the authority made by the first: two objects,
  // one root, one state file.
  auto a = open({"alpha"});
  auto b = open({"alpha"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->MarkInstalled());
  EXPECT_FALSE(a->NeedsInstall());
  EXPECT_EQ(readOrEmpty(file("ca.json")),
            caJSON({"alpha"}, a->RootFingerprint(), "\"" + a->RootFingerprint() + "\""));
  // A new copy is opened for the check because it has to read the state from the file.
  EXPECT_FALSE(open({"alpha"})->NeedsInstall());
  // Removal writes the empty marker, so the authority goes back to never installed and not merely
  // to needing installation.
  ASSERT_TRUE(b->MarkRemoved());
  EXPECT_TRUE(open({"alpha"})->NeverInstalled());

  // Two copies writing at once from several threads: every write is whole, no temporary file
  // stays behind, and the file ends in one of the two states.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 and 2 share one copy, 1 and 3 the other, so calls compete both within an
        // object and between two objects on the same file.
        auto& ca = (t % 2 == 0) ? a : b;
        // In round 0 the even threads install while the odd ones remove, and each switches on
        // every round.
        EXPECT_TRUE((i + t) % 2 == 0 ? ca->MarkInstalled() : ca->MarkRemoved());
        // A load during the writes must find a complete file; half-written JSON would give null,
        // as in the damage test.
        EXPECT_NE(LoadLocalCA(tmp.path()), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(test::listDir(dir()), ElementsAre("ca.json", "intermediate.crt", "intermediate.key",
                                                "root.crt", "root.key"));
  const auto text = readOrEmpty(file("ca.json"));
  EXPECT_TRUE(text == caJSON({"alpha"}, a->RootFingerprint(), "\"\"") ||
              text == caJSON({"alpha"}, a->RootFingerprint(), "\"" + a->RootFingerprint() + "\""))
      << text;
}

TEST_F(LocalCATest, AStaleCopyDoesNotOverwriteAReplacedAuthority) {
  auto stale = open({"alpha"});
  // Other zones replace the files on disk, while the first object still holds the old root in
  // memory.
  auto current = open({"beta"});
  ASSERT_TRUE(stale && current);
  const std::string before = readOrEmpty(file("ca.json"));
  // The write is refused with an error. Otherwise the old authority's marker would end up in a
  // file that describes the new one.
  const auto st = stale->MarkInstalled();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("was replaced since it was opened"));
  EXPECT_FALSE(stale->NeedsInstall());  // memory follows the call even when the file does not
  EXPECT_EQ(readOrEmpty(file("ca.json")), before);
  EXPECT_EQ(LoadLocalCA(tmp.path())->RootFingerprint(), current->RootFingerprint());
}

TEST_F(LocalCATest, OpeningErrors) {
  // Each entry normalises to nothing, so there are no dropped zones to name and the message ends
  // without a note.
  auto none = OpenLocalCA(tmp.path(), {" ", "..", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "altls: refusing to create a certificate authority with no permitted zones");
  EXPECT_TRUE(none.error().is(kinds::NoZones));

  auto suffixes = OpenLocalCA(tmp.path(), {"com", "co.uk"});
  ASSERT_FALSE(suffixes);
  // Listed in sorted order, while the open above passes "com" first, so the message follows the
  // normalised order.
  const auto dropped = filterPublicSuffixZones({"co.uk", "com"}).dropped;
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(suffixes.error().message(),
            "altls: refusing to create a certificate authority with no permitted zones: " +
                DroppedZonesNote(dropped, "en"));
  EXPECT_TRUE(suffixes.error().is(kinds::NoZones));
  // The refusal comes before the folder is made, so a rejected list leaves nothing behind.
  EXPECT_FALSE(files::exists(dir()));

  // A regular file in place of the parent folder makes creating the directory fail.
  ASSERT_TRUE(files::writeFile(files::join(tmp.path(), "file"), "x"));
  auto blocked = OpenLocalCA(files::join(tmp.path(), "file"), {"alpha"});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("altls: ca directory: "));
}

TEST_F(LocalCATest, DroppedZonesAreKeptApart) {
  auto ca = open({"alpha", "com"});
  ASSERT_TRUE(ca);
  EXPECT_THAT(ca->Zones(), ElementsAre("alpha"));
  // The dropped zone stays available to the caller with the suffix it matched, but it is not
  // written to ca.json.
  ASSERT_EQ(ca->DroppedZones().size(), 1u);
  EXPECT_EQ(ca->DroppedZones()[0].Zone, "com");
  EXPECT_EQ(ca->DroppedZones()[0].Suffix, "com");
  EXPECT_THAT(readOrEmpty(file("ca.json")), HasSubstr("\"zones\": [\n    \"alpha\"\n  ],"));
}

TEST_F(LocalCATest, LoadNeverCreatesAndTakesTheStoredZones) {
  EXPECT_EQ(LoadLocalCA(tmp.path()), nullptr);
  EXPECT_FALSE(files::exists(dir()));
  auto ca = open({"alpha", "beta"});
  ASSERT_TRUE(ca);
  const auto text = readOrEmpty(file("ca.json"));
  auto withCase = text;
  // The 6 characters are beta with its two quotes. The stored text is now not in normal form,
  // which loading has to cope with.
  withCase.replace(withCase.find("\"beta\""), 6, "\" Beta.\"");
  ASSERT_TRUE(files::writeFile(file("ca.json"), withCase));
  auto loaded = LoadLocalCA(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->Zones(), ElementsAre("alpha", "beta"));
  EXPECT_TRUE(loaded->DroppedZones().empty());
  EXPECT_EQ(loaded->RootFingerprint(), ca->RootFingerprint());
  // Normalising happens in memory; loading does not write the cleaned zones back.
  EXPECT_EQ(readOrEmpty(file("ca.json")), withCase);
}

TEST_F(LocalCATest, Covers) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  // Case, outer blanks, a port and one final dot are ignored, and the zone itself counts as
  // covered.
  for (const char* yes : {"shop.alpha", "SHOP.Alpha.", "shop.alpha:443", "alpha", " a.b.alpha "}) {
    EXPECT_TRUE(ca->Covers(yes)) << yes;
  }
  // "xalpha" ends in the zone's letters but not at a label boundary, and "alpha.example" has the
  // zone at the wrong end. One final dot is accepted, two are not.
  for (const char* no : {"xalpha", "alpha.example", "", ".", "alpha..", "127.0.0.1"}) {
    EXPECT_FALSE(ca->Covers(no)) << no;
  }
}

TEST_F(LocalCATest, IssuesLeavesThatVerify) {
  auto ca = open({"alpha", "beta"});
  ASSERT_TRUE(ca);
  // The port and the capitals must not reach the certificate: common name and alternative name
  // both come out as "shop.alpha".
  auto issued = ca->Issue("Shop.Alpha:443");
  ASSERT_TRUE(issued) << issued.error().message();
  const X509* leaf = issued->leaf.get();
  // Leaf first, then the intermediate. The root is left out, since a client has to hold it
  // already.
  ASSERT_EQ(issued->chain.size(), 2u);
  EXPECT_EQ(issued->chain[0], derOf(leaf));
  auto inter = readCert(file("intermediate.crt"));
  auto root = readCert(file("root.crt"));
  EXPECT_EQ(issued->chain[1], derOf(inter.get()));
  EXPECT_THAT(subjectEntries(leaf), ElementsAre("CN=shop.alpha"));
  auto* san =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(san, 0)->type, GEN_DNS);
  EXPECT_EQ(asn1Text(sk_GENERAL_NAME_value(san, 0)->d.dNSName), "shop.alpha");
  GENERAL_NAMES_free(san);
  // One hour back and 24 hours ahead.
  EXPECT_EQ(secondsBetween(X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 25 * 3600L);
  EXPECT_NEAR(secondsFromNow(X509_get0_notBefore(leaf)), -3600, 60);
  X509* l = issued->leaf.get();
  EXPECT_EQ(X509_get_key_usage(l), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(l), static_cast<uint32_t>(XKU_SSL_SERVER));
  // Without basic constraints the leaf is not a CA and cannot sign further certificates.
  EXPECT_EQ(X509_get_ext_by_NID(l, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(l, NID_name_constraints, -1), -1);
  EXPECT_EQ(X509_get_signature_nid(l), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_private_key(l, issued->key.get()), 1);
  // Verifies the chain from the stored root, without going through AcceptsLeaf.
  EXPECT_EQ(test::verifyChain(derOf(root.get()), issued->chain[1], issued->chain[0], "shop.alpha"),
            X509_V_OK);

  // Every leaf has its own key and serial.
  auto other = ca->Issue("shop.alpha");
  ASSERT_TRUE(other);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(l), X509_get0_serialNumber(other->leaf.get())),
            0);
  // OpenSSL gives 1 for equal keys and 0 or a negative value otherwise, so anything but 1 passes.
  EXPECT_NE(EVP_PKEY_eq(issued->key.get(), other->key.get()), 1);

  // A name longer than a common name may be is still issued.
  const std::string longName = std::string(70, 'x') + ".beta";
  // The name has 75 characters, above the 64 that X.509 allows for a common name. Verification has
  // to succeed through the alternative name.
  auto longLeaf = ca->Issue(longName);
  ASSERT_TRUE(longLeaf) << longLeaf.error().message();
  EXPECT_EQ(test::verifyChain(derOf(root.get()), longLeaf->chain[1], longLeaf->chain[0], longName),
            X509_V_OK);
}

TEST_F(LocalCATest, LeafNotesBecomeTheSubject) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  // An empty note must add no empty O or OU entries.
  auto plain = ca->IssueNoted("shop.alpha", LeafNote{"", {}});
  ASSERT_TRUE(plain);
  EXPECT_THAT(subjectEntries(plain->leaf.get()), ElementsAre("CN=shop.alpha"));
  auto noted = ca->IssueNoted("shop.alpha", LeafNote{"checked against the chain", {"one", "two"}});
  ASSERT_TRUE(noted);
  // The note's first text becomes O, its list becomes one OU each in the given order, and the host
  // comes last.
  EXPECT_THAT(subjectEntries(noted->leaf.get()),
              ElementsAre("O=checked against the chain", "OU=one", "OU=two", "CN=shop.alpha"));
}

TEST_F(LocalCATest, RefusesNamesOutsideTheZones) {
  auto ca = open({"beta", "alpha"});
  ASSERT_TRUE(ca);
  for (const char* name : {"example.com", "", "127.0.0.1", "xalpha"}) {
    auto r = ca->Issue(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(kinds::Outside));
    // The message quotes the host without port and lists the zones sorted, although they were
    // passed as beta, alpha.
    EXPECT_EQ(r.error().message(),
              "altls: name is outside the permitted zones: " + quote(hostOnly(name)) +
                  " is outside the permitted zones [alpha beta]");
  }
}

// The name constraint is what stops a leaked intermediate key: a leaf signed with it directly,
// for a name outside the zones or for an address, does not verify against the root.
TEST_F(LocalCATest, ConstraintsHoldAgainstTheIntermediateKeyItself) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  auto root = readCert(file("root.crt"));
  auto inter = readCert(file("intermediate.crt"));
  auto interKey = readKey(file("intermediate.key"));
  ASSERT_TRUE(root && inter && interKey);
  const std::string rootDER = derOf(root.get());
  const std::string interDER = derOf(inter.get());
  struct Case {
    const char* san;
    const char* host;
    int want;
  };
  // The first case is the control: a forged leaf for a permitted name verifies, so the other
  // failures come from the names and not from the way the leaf was made. "IP:::1" is the prefix
  // "IP:" followed by the IPv6 address ::1.
  for (const auto& c : {Case{"DNS:shop.alpha", "shop.alpha", X509_V_OK},
                        Case{"DNS:bank.example", "bank.example", X509_V_ERR_PERMITTED_VIOLATION},
                        Case{"DNS:alpha.example", "", X509_V_ERR_PERMITTED_VIOLATION},
                        Case{"IP:127.0.0.1", "", X509_V_ERR_EXCLUDED_VIOLATION},
                        Case{"IP:::1", "", X509_V_ERR_EXCLUDED_VIOLATION}}) {
    SCOPED_TRACE(c.san);
    const std::string leaf = test::forgeLeafDER(c.san, inter.get(), interKey.get());
    EXPECT_EQ(test::verifyChain(rootDER, interDER, leaf, c.host), c.want)
        << X509_verify_cert_error_string(test::verifyChain(rootDER, interDER, leaf, c.host));
  }
}

TEST_F(LocalCATest, AcceptsOnlyItsOwnLeaves) {
  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  test::TempDir otherDir;
  // A second authority with the same zones and the same certificate names but different keys, so
  // its leaf can be told apart only by its signature.
  auto other = OpenLocalCA(otherDir.path(), {"alpha"});
  ASSERT_TRUE(other);
  auto ours = ca->Issue("shop.alpha");
  auto theirs = (*other)->Issue("shop.alpha");
  ASSERT_TRUE(ours && theirs);
  const auto now = std::chrono::system_clock::now();
  const std::string ourDER = ours->chain[0];

  EXPECT_TRUE(ca->AcceptsLeaf(ourDER, "SHOP.alpha:443", now));
  // Leaves start one hour before they are issued, so a clock 30 minutes behind still accepts them.
  EXPECT_TRUE(ca->AcceptsLeaf(ourDER, "shop.alpha", now - 30min));
  struct Case {
    std::string der;
    std::string host;
    Instant at;
    std::string want;  // the message, or its beginning when it ends in "..."
  };
  // The checks run in order: with both inputs empty the missing certificate is reported, not the
  // missing host, and a name outside the zones is refused before the chain is looked at. The times
  // fall outside the leaf's validity of one hour back to 24 hours ahead: 48 hours later it has
  // expired, 2 hours earlier it has not begun.
  const std::vector<Case> cases = {
      {"", "", now, "no certificate was presented"},
      {"", "shop.alpha", now, "no certificate was presented"},
      {"junk", "shop.alpha", now, "the certificate does not parse: x509: ..."},
      {ourDER + "x", "shop.alpha", now, "the certificate does not parse: x509: trailing data..."},
      {ourDER, " ", now, "no host to check the certificate against"},
      {ourDER, "example.com", now,
       "example.com is outside the zones this device's authority covers"},
      {theirs->chain[0], "shop.alpha", now,
       "this device's authority did not issue that certificate: unable to get local issuer "
       "certificate"},
      {ourDER, "other.alpha", now,
       "this device's authority did not issue that certificate: hostname mismatch"},
      {ourDER, "shop.alpha", now + 48h,
       "this device's authority did not issue that certificate: certificate has expired"},
      {ourDER, "shop.alpha", now - 2h,
       "this device's authority did not issue that certificate: certificate is not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto st = ca->AcceptsLeaf(c.der, c.host, c.at);
    ASSERT_FALSE(st);
    if (c.want.ends_with("...")) {
      // The three dots mark a prefix and are cut off before comparing, because the rest of the
      // message comes from the parser.
      EXPECT_THAT(st.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(LocalCATest, RemoveDeletesTheFilesAndKeepsTheFolder) {
  ASSERT_TRUE(files::makeDirs(dir()));
  ASSERT_TRUE(files::writeFile(file("ca.json"), "{}"));
  // Built straight on the altls-ca folder, whereas OpenLocalCA takes its parent. Nothing has been
  // loaded, so Remove has to work even where the stored state describes no usable authority.
  LocalCA bare(dir());
  EXPECT_TRUE(bare.Remove());
  EXPECT_TRUE(test::listDir(dir()).empty());

  auto ca = open({"alpha"});
  ASSERT_TRUE(ca);
  // A file the authority did not create must survive, and the folder with it.
  ASSERT_TRUE(files::writeFile(file("keep.txt"), "x"));
  EXPECT_TRUE(ca->Remove());
  EXPECT_THAT(test::listDir(dir()), ElementsAre("keep.txt"));
  EXPECT_EQ(LoadLocalCA(tmp.path()), nullptr);
}

}  // namespace
}  // namespace fenra::authority
