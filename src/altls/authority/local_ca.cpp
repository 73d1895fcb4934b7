#include "altls/authority/local_ca.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <ctime>

#include "altls/authority/superseded_roots.hpp"
#include "common/files.hpp"
#include "common/openssl_ptr.hpp"
#include "common/text.hpp"

namespace fenra::authority {

namespace {

constexpr std::string_view folderName = "altls-ca";
constexpr std::string_view rootName = "root";
constexpr std::string_view interName = "intermediate";
constexpr std::string_view stateName = "ca.json";
constexpr std::string_view rootCN = "zarn local root";
constexpr std::string_view interCN = "zarn local intermediate";
constexpr long hour = 3600;
constexpr long caLifetime = 1825L * 24 * hour;
constexpr long leafLifetime = 24 * hour;
constexpr std::size_t maxStateBytes = 1 << 20;

using BasicConstraintsPtr = OpenSslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BitStringPtr = OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetStringPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using NameConstraintsPtr = OpenSslPtr<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using EkuPtr = OpenSslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using AuthorityKeyIdPtr = OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// The stack borrows its certificates: sk_X509_free, not sk_X509_pop_free (both are macros, so a
// function stands for the first).
void freeStackOnly(STACK_OF(X509) * sk) { sk_X509_free(sk); }
using UntrustedPtr = OpenSslPtr<STACK_OF(X509), freeStackOnly>;

std::string path(const std::string& dir, std::string_view name) { return files::join(dir, name); }

// Serialises changes to the authority's files between every LocalCA open on the folder, in this
// process and in others: the trusted mode and the in-app browser each hold their own copy, and
// a tool run beside the launcher may open a third. The lock is on the folder itself, so it adds
// no file; flock excludes other descriptors of the same process as well.
class FolderLock {
 public:
  static fenra::Result<FolderLock> take(const std::string& dir, bool exclusive) {
    FolderLock l;
    l.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (l.fd_ < 0) return fail(Error::fromErrno("open", dir, errno));
    while (::flock(l.fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return fail(Error::fromErrno("lock", dir, errno));
    }
    return l;
  }
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  FolderLock() = default;
  int fd_ = -1;
};

// JSON text of a string, escaping what JSON requires.
std::string jsonString(std::string_view s) {
  return "\"" + escapeControls(s, Escapes::json) + "\"";
}

// ca.json as it is written: two-space indentation, keys in a fixed order, a final line feed.
std::string stateJSON(const std::vector<std::string>& zones, std::string_view rootFingerprint,
                      const std::optional<std::string>& installed) {
  std::string out = "{\n  \"zones\": ";
  if (zones.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < zones.size(); ++i) {
      out += "    " + jsonString(zones[i]) + (i + 1 < zones.size() ? ",\n" : "\n");
    }
    out += "  ]";
  }
  out += ",\n  \"root_fingerprint\": " + jsonString(rootFingerprint);
  out += ",\n  \"installed_fingerprint\": " + (installed ? jsonString(*installed) : "null");
  out += "\n}\n";
  return out;
}

struct State {
  std::vector<std::string> zones;
  std::string rootFingerprint;
  std::optional<std::string> installed;
};

// ca.json decoded; none when it is not the record we write (wrong types count as damage).
std::optional<State> decodeState(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  State st;
  if (const auto* z = obj.if_contains("zones"); z != nullptr && !z->is_null()) {
    if (!z->is_array()) return std::nullopt;
    for (const auto& e : z->get_array()) {
      if (!e.is_string()) return std::nullopt;
      st.zones.emplace_back(e.get_string());
    }
  }
  if (const auto* f = obj.if_contains("root_fingerprint"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    st.rootFingerprint = f->get_string();
  }
  if (const auto* m = obj.if_contains("installed_fingerprint"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    st.installed = std::string(m->get_string());
  }
  return st;
}

std::optional<State> readState(const std::string& dir) {
  const auto text = files::readFile(path(dir, stateName), maxStateBytes);
  if (!text) return std::nullopt;
  return decodeState(*text);
}

struct Pair {
  X509Ptr cert;
  PkeyPtr key;
};

// The first PEM block of <name>.crt as a certificate.
std::optional<X509Ptr> readCert(const std::string& dir, std::string_view name) {
  const auto crt = files::readFile(path(dir, std::string(name) + ".crt"), maxStateBytes);
  if (!crt) return std::nullopt;
  const auto block = firstPemBlock(*crt);
  if (!block) return std::nullopt;
  auto cert = parseCertDER(block->bytes);
  if (!cert) return std::nullopt;
  return std::move(*cert);
}

std::optional<Pair> readPair(const std::string& dir, std::string_view name) {
  auto cert = readCert(dir, name);
  const auto key = files::readFile(path(dir, std::string(name) + ".key"), maxStateBytes);
  if (!cert || !key) return std::nullopt;
  const auto keyBlock = firstPemBlock(*key);
  if (!keyBlock) return std::nullopt;
  auto pkey = parseECKeyDER(keyBlock->bytes);
  if (!pkey) return std::nullopt;
  return Pair{std::move(*cert), std::move(*pkey)};
}

// The root certificate of an authority that cannot be loaded whole, when its file still holds
// one of ours.
std::optional<Superseded> readableRoot(const std::string& dir) {
  const auto cert = readCert(dir, rootName);
  if (!cert || commonName(cert->get()) != rootCN) return std::nullopt;
  const auto der = certDER(cert->get());
  if (!der) return std::nullopt;
  return Superseded{fingerprint(cert->get()), std::string(rootCN), pemEncode("CERTIFICATE", *der)};
}

bool isP256(const EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

Status writePair(const std::string& dir, std::string_view name, const X509* cert,
                 const EVP_PKEY* key) {
  const auto der = certDER(cert);
  if (!der) return fail(der.error());
  const auto keyPem = ecKeyPEM(key);
  if (!keyPem) return fail(keyPem.error());
  if (auto st = files::writeFileAtomic(path(dir, std::string(name) + ".crt"),
                                       pemEncode("CERTIFICATE", *der));
      !st) {
    return st;
  }
  return files::writeFileAtomic(path(dir, std::string(name) + ".key"), *keyPem);
}

// ---- certificate building ----

fenra::Result<PkeyPtr> newKey() {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(opensslError("generate P-256 key"));
  return key;
}

// A serial number drawn uniformly from 0 to 2^128 - 1.
Status setSerial(X509* x) {
  std::array<unsigned char, 16> buf{};
  randomFill(buf);
  BignumPtr bn(BN_bin2bn(buf.data(), static_cast<int>(buf.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) {
    return fail(opensslError("serial number"));
  }
  return {};
}

Status addExt(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(opensslError(format("add extension %s", OBJ_nid2sn(nid))));
  }
  return {};
}

Status addNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // UTF8String without the length table of the MBSTRING path: a host name may be longer than
  // the 64 characters that table allows a common name, and browsers read the DNS name anyway.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return fail(opensslError("subject name"));
  }
  return {};
}

fenra::Result<GeneralNamePtr> generalName(int type, std::string_view bytes) {
  GeneralNamePtr gn(GENERAL_NAME_new());
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!gn || s == nullptr ||
      ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ASN1_STRING_free(s);
    return fail(opensslError("general name"));
  }
  GENERAL_NAME_set0_value(gn.get(), type, s);
  return gn;
}

Status pushSubtree(STACK_OF(GENERAL_SUBTREE) * stack, int type, std::string_view bytes) {
  auto gn = generalName(type, bytes);
  if (!gn) return fail(gn.error());
  GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
  if (sub == nullptr) return fail(opensslError("name constraint"));
  GENERAL_NAME_free(sub->base);
  sub->base = gn->release();
  if (sk_GENERAL_SUBTREE_push(stack, sub) <= 0) {
    GENERAL_SUBTREE_free(sub);
    return fail(opensslError("name constraint"));
  }
  return {};
}

// Permitted: exactly the zones. Excluded: every IPv4 and IPv6 address, and every e-mail address
// (one empty rfc822Name matches them all).
Status addNameConstraints(X509* x, const std::vector<std::string>& zones) {
  NameConstraintsPtr nc(NAME_CONSTRAINTS_new());
  if (!nc) return fail(opensslError("name constraints"));
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (nc->permittedSubtrees == nullptr || nc->excludedSubtrees == nullptr) {
    return fail(opensslError("name constraints"));
  }
  for (const auto& zone : zones) {
    if (auto st = pushSubtree(nc->permittedSubtrees, GEN_DNS, zone); !st) return st;
  }
  const std::string v4(8, '\0');   // 0.0.0.0/0: address and mask
  const std::string v6(32, '\0');  // ::/0
  if (auto st = pushSubtree(nc->excludedSubtrees, GEN_IPADD, v4); !st) return st;
  if (auto st = pushSubtree(nc->excludedSubtrees, GEN_IPADD, v6); !st) return st;
  if (auto st = pushSubtree(nc->excludedSubtrees, GEN_EMAIL, ""); !st) return st;
  return addExt(x, NID_name_constraints, nc.get(), true);
}

Status addKeyUsage(X509* x, std::initializer_list<int> bits) {
  BitStringPtr ku(ASN1_BIT_STRING_new());
  if (!ku) return fail(opensslError("key usage"));
  for (const int b : bits) {
    if (ASN1_BIT_STRING_set_bit(ku.get(), b, 1) != 1) return fail(opensslError("key usage"));
  }
  return addExt(x, NID_key_usage, ku.get(), true);
}

Status addSubjectKeyId(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  OctetStringPtr ski(ASN1_OCTET_STRING_new());
  if (!ski || X509_pubkey_digest(x, EVP_sha1(), md, &n) != 1 ||
      ASN1_OCTET_STRING_set(ski.get(), md, static_cast<int>(n)) != 1) {
    return fail(opensslError("subject key identifier"));
  }
  return addExt(x, NID_subject_key_identifier, ski.get(), false);
}

Status addAuthorityKeyId(X509* x, const X509* issuer) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(issuer));
  if (ski == nullptr) return {};
  AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
  if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(ski)) == nullptr) {
    return fail(opensslError("authority key identifier"));
  }
  return addExt(x, NID_authority_key_identifier, akid.get(), false);
}

// The subject key, encoded here rather than by X509_set_pubkey: OpenSSL 3.0 builds its encoder
// chain anew for every call, which made that one step cost more than the rest of a leaf together.
// The SubjectPublicKeyInfo is the same: id-ecPublicKey, the named curve, the uncompressed point.
Status setPublicKey(X509* x, EVP_PKEY* key) {
  unsigned char point[133];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &len) != 1) {
    return fail(opensslError("public key"));
  }
  auto* enc = static_cast<unsigned char*>(OPENSSL_memdup(point, len));
  if (enc == nullptr ||
      X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                             V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), enc,
                             static_cast<int>(len)) != 1) {
    OPENSSL_free(enc);
    return fail(opensslError("public key"));
  }
  return {};
}

// The common part of every certificate: version, serial, validity, subject key.
fenra::Result<X509Ptr> baseCert(EVP_PKEY* subjectKey, std::time_t notBefore, std::time_t notAfter) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter) == nullptr) {
    return fail(opensslError("certificate"));
  }
  if (auto st = setPublicKey(x.get(), subjectKey); !st) return fail(st.error());
  if (auto st = setSerial(x.get()); !st) return fail(st.error());
  return x;
}

// Signs with the issuer's key (the certificate itself when issuer is null) and parses the result,
// which also gives the certificate its decoded public key.
fenra::Result<X509Ptr> signCert(X509* x, const X509* issuer, EVP_PKEY* issuerKey) {
  const X509_NAME* issuerName = X509_get_subject_name(issuer != nullptr ? issuer : x);
  if (X509_set_issuer_name(x, issuerName) != 1) return fail(opensslError("issuer name"));
  if (issuer != nullptr) {
    if (auto st = addAuthorityKeyId(x, issuer); !st) return fail(st.error());
  }
  // Fetching SHA-256 by name once per signing context is much cheaper than the EVP_sha256() path.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, issuerKey, nullptr) !=
          1 ||
      X509_sign_ctx(x, ctx.get()) <= 0) {
    return fail(opensslError("sign certificate"));
  }
  const auto der = certDER(x);
  if (!der) return fail(der.error());
  return parseCertDER(*der);
}

fenra::Result<X509Ptr> caCert(std::string_view cn, const std::vector<std::string>& zones,
                              EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey,
                              std::time_t now) {
  auto x = baseCert(key, now - hour, now + caLifetime);
  if (!x) return x;
  X509* c = x->get();
  if (auto st = addNameEntry(X509_get_subject_name(c), NID_commonName, cn); !st) {
    return fail(st.error());
  }
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return fail(opensslError("basic constraints"));
  bc->ca = 0xFF;  // no path length limit: pathlen stays absent
  for (Status st : {addExt(c, NID_basic_constraints, bc.get(), true),
                    addKeyUsage(c, {5 /* keyCertSign */, 6 /* cRLSign */}),
                    addNameConstraints(c, zones), addSubjectKeyId(c)}) {
    if (!st) return fail(st.error());
  }
  return signCert(c, issuer, issuerKey);
}

std::string zonesText(const std::vector<std::string>& zones) {
  std::string out = "[";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (i > 0) out += ' ';
    out += zones[i];
  }
  return out + "]";
}

}  // namespace

// ---- zones ----

std::vector<std::string> normaliseZones(const std::vector<std::string>& zones) {
  std::vector<std::string> out;
  for (const auto& z : zones) {
    std::string_view v = trimSpace(z);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    std::string zone = toLower(v);
    if (zone.empty() || std::find(out.begin(), out.end(), zone) != out.end()) continue;
    out.push_back(std::move(zone));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normaliseZones(a) == normaliseZones(b);
}

std::string trustStoreLabel(std::string_view rootFingerprint) {
  return "zarn local root " + std::string(rootFingerprint.substr(0, 12));
}

// ---- opening ----

struct LocalCA::Stored {
  State state;
  Pair root;
  Pair inter;
};

// The stored authority, when all five files are there and belong together. A set that does not
// hang together (keys that do not match their certificates, an intermediate the root did not
// sign, a ca.json that names another root: what an interrupted replacement leaves) is treated as
// no authority, like a missing file.
std::optional<LocalCA::Stored> LocalCA::load(const std::string& dir) {
  auto state = readState(dir);
  if (!state) return std::nullopt;
  auto root = readPair(dir, rootName);
  if (!root) return std::nullopt;
  auto inter = readPair(dir, interName);
  if (!inter) return std::nullopt;
  ERR_clear_error();
  const bool consistent = isP256(root->key.get()) && isP256(inter->key.get()) &&
                          X509_check_private_key(root->cert.get(), root->key.get()) == 1 &&
                          X509_check_private_key(inter->cert.get(), inter->key.get()) == 1 &&
                          X509_verify(inter->cert.get(), root->key.get()) == 1 &&
                          fingerprint(root->cert.get()) == state->rootFingerprint;
  ERR_clear_error();
  if (!consistent) return std::nullopt;
  return Stored{std::move(*state), std::move(*root), std::move(*inter)};
}

fenra::Result<std::shared_ptr<LocalCA>> OpenLocalCA(const std::string& stateDir,
                                                    const std::vector<std::string>& zones) {
  const auto normal = normaliseZones(zones);
  if (normal.empty()) return fail(Error(kinds::NoZones));
  auto filtered = filterPublicSuffixZones(normal);
  if (filtered.kept.empty()) {
    return fail(errorf("%w: %s", Error(kinds::NoZones), DroppedZonesNote(filtered.dropped, "en")));
  }
  const std::string dir = files::join(stateDir, folderName);
  if (auto st = files::makeDirs(dir); !st)
    return fail(errorf("altls: ca directory: %w", st.error()));
  auto lock = FolderLock::take(dir, true);
  if (!lock) return fail(errorf("altls: ca directory: %w", lock.error()));

  auto ca = std::make_shared<LocalCA>(dir);
  ca->zones_ = std::move(filtered.kept);
  ca->dropped_ = std::move(filtered.dropped);
  auto stored = LocalCA::load(dir);
  if (stored && sameZones(stored->state.zones, ca->zones_)) {
    ca->rootCert_ = std::move(stored->root.cert);
    ca->rootKey_ = std::move(stored->root.key);
    ca->interCert_ = std::move(stored->inter.cert);
    ca->interKey_ = std::move(stored->inter.key);
    ca->installed_ = std::move(stored->state.installed);
  } else {
    if (stored) {
      const X509* old = stored->root.cert.get();
      const auto der = certDER(old);
      ca->superseded_ = authority::Superseded{fingerprint(old), commonName(old),
                                              der ? pemEncode("CERTIFICATE", *der) : Bytes()};
      // Kept on disk until the stores are rid of it: the files below are overwritten now.
      (void)keepSuperseded(dir, *ca->superseded_);
      // The old keys must not outlive their root: nothing may sign with them any more.
      (void)files::removeFile(path(dir, "root.key"));
      (void)files::removeFile(path(dir, "intermediate.key"));
    } else if (auto damaged = readableRoot(dir)) {
      // A damaged authority (a key file lost, say) is replaced too, but its root may well be in
      // the stores: keep it for removal.
      (void)keepSuperseded(dir, *damaged);
    }
    ca->installed_ = std::string();
    if (auto st = ca->generate(); !st) return fail(st.error());
  }
  const auto interDER = certDER(ca->interCert_.get());
  if (!interDER) return fail(interDER.error());
  ca->interDER_ = *interDER;
  ca->rootFingerprint_ = fingerprint(ca->rootCert_.get());
  return ca;
}

std::shared_ptr<LocalCA> LoadLocalCA(const std::string& stateDir) {
  const std::string dir = files::join(stateDir, folderName);
  auto lock = FolderLock::take(dir, false);
  if (!lock) return nullptr;
  auto stored = LocalCA::load(dir);
  if (!stored) return nullptr;
  auto ca = std::make_shared<LocalCA>(dir);
  ca->zones_ = normaliseZones(stored->state.zones);
  ca->rootCert_ = std::move(stored->root.cert);
  ca->rootKey_ = std::move(stored->root.key);
  ca->interCert_ = std::move(stored->inter.cert);
  ca->interKey_ = std::move(stored->inter.key);
  ca->installed_ = std::move(stored->state.installed);
  const auto interDER = certDER(ca->interCert_.get());
  if (!interDER) return nullptr;
  ca->interDER_ = *interDER;
  ca->rootFingerprint_ = fingerprint(ca->rootCert_.get());
  return ca;
}

// Called with the folder lock held.
Status LocalCA::generate() {
  const std::time_t now = std::time(nullptr);
  auto rootKey = newKey();
  if (!rootKey) return fail(rootKey.error());
  auto root = caCert(rootCN, zones_, rootKey->get(), nullptr, rootKey->get(), now);
  if (!root) return fail(root.error());
  auto interKey = newKey();
  if (!interKey) return fail(interKey.error());
  auto inter = caCert(interCN, zones_, interKey->get(), root->get(), rootKey->get(), now);
  if (!inter) return fail(inter.error());
  rootCert_ = std::move(*root);
  rootKey_ = std::move(*rootKey);
  interCert_ = std::move(*inter);
  interKey_ = std::move(*interKey);
  if (auto st = writePair(dir_, rootName, rootCert_.get(), rootKey_.get()); !st) return st;
  if (auto st = writePair(dir_, interName, interCert_.get(), interKey_.get()); !st) return st;
  return saveState();
}

// Called with the folder lock held.
Status LocalCA::saveState() const {
  std::optional<std::string> marker;
  {
    std::lock_guard lk(mu_);
    marker = installed_;
  }
  return files::writeFileAtomic(path(dir_, stateName),
                                stateJSON(zones_, fingerprint(rootCert_.get()), marker));
}

// ---- reading ----

Bytes LocalCA::RootPEM() const {
  const auto der = certDER(rootCert_.get());
  return der ? pemEncode("CERTIFICATE", *der) : Bytes();
}

std::vector<std::string> LocalCA::SPKIHashes() const {
  std::vector<std::string> out;
  for (const X509* c : {rootCert_.get(), interCert_.get()}) {
    if (c != nullptr) out.push_back(spkiHash(c));
  }
  return out;
}

std::optional<Superseded> LocalCA::Superseded() const {
  std::lock_guard lk(mu_);
  return superseded_;
}

bool LocalCA::NeedsInstall() const {
  std::lock_guard lk(mu_);
  return installed_.has_value() && *installed_ != rootFingerprint_;
}

bool LocalCA::NeverInstalled() const {
  std::lock_guard lk(mu_);
  return installed_.has_value() && installed_->empty();
}

// ---- the installed marker ----

Status LocalCA::MarkInstalled() { return setMarker(rootFingerprint_); }
Status LocalCA::MarkRemoved() { return setMarker(std::string()); }

// The object lock is held across the file update so that two markers set at once on this object
// reach the file in the order they reached memory (readers of the marker wait that long); the
// folder lock orders the write against the other copies on the folder.
Status LocalCA::setMarker(std::string marker) {
  std::lock_guard lk(mu_);
  installed_ = std::move(marker);
  auto folder = FolderLock::take(dir_, true);
  if (!folder) return fail(folder.error());
  // Another copy may have replaced the authority on disk since this one was opened; writing this
  // root's fingerprint over the new one would make ca.json describe certificates it does not
  // sit beside.
  if (const auto onDisk = readState(dir_);
      onDisk && !onDisk->rootFingerprint.empty() && onDisk->rootFingerprint != rootFingerprint_) {
    return fail(Error(format(
        "altls: the authority in %s was replaced since it was opened; its marker was not written",
        dir_)));
  }
  return files::writeFileAtomic(path(dir_, stateName),
                                stateJSON(zones_, rootFingerprint_, installed_));
}

// ---- issuing and checking ----

bool LocalCA::coversHost(std::string_view host) const {
  // The host is in host-only form already, and so are the zones.
  return std::any_of(zones_.begin(), zones_.end(),
                     [&](const std::string& z) { return underZone(host, z); });
}

bool LocalCA::Covers(std::string_view name) const { return coversHost(hostOnly(name)); }

fenra::Result<ServerCert> LocalCA::Issue(std::string_view name) const {
  return IssueNoted(name, LeafNote{});
}

fenra::Result<ServerCert> LocalCA::IssueNoted(std::string_view name, const LeafNote& note) const {
  const std::string host = hostOnly(name);
  if (!coversHost(host)) {
    return fail(errorf("%w: %q is outside the permitted zones %v", Error(kinds::Outside), host,
                       zonesText(zones_)));
  }
  auto key = newKey();
  if (!key) return fail(key.error());
  const std::time_t now = std::time(nullptr);
  auto x = baseCert(key->get(), now - hour, now + leafLifetime);
  if (!x) return fail(x.error());
  X509* c = x->get();
  X509_NAME* subject = X509_get_subject_name(c);
  if (!note.Organization.empty()) {
    if (auto st = addNameEntry(subject, NID_organizationName, note.Organization); !st) {
      return fail(st.error());
    }
  }
  for (const auto& unit : note.Units) {
    if (auto st = addNameEntry(subject, NID_organizationalUnitName, unit); !st) {
      return fail(st.error());
    }
  }
  if (auto st = addNameEntry(subject, NID_commonName, host); !st) return fail(st.error());

  GeneralNamesPtr san(sk_GENERAL_NAME_new_null());
  auto dns = generalName(GEN_DNS, host);
  if (!san || !dns) return fail(dns ? opensslError("subject alternative name") : dns.error());
  if (sk_GENERAL_NAME_push(san.get(), dns->get()) <= 0) {
    return fail(opensslError("subject alternative name"));
  }
  (void)dns->release();
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return fail(opensslError("extended key usage"));
  }
  for (Status st :
       {addKeyUsage(c, {0 /* digitalSignature */}), addExt(c, NID_ext_key_usage, eku.get(), false),
        addExt(c, NID_subject_alt_name, san.get(), false)}) {
    if (!st) return fail(st.error());
  }
  auto leaf = signCert(c, interCert_.get(), interKey_.get());
  if (!leaf) return fail(leaf.error());
  auto leafDER = certDER(leaf->get());
  if (!leafDER) return fail(leafDER.error());
  ServerCert out;
  out.chain = {std::move(*leafDER), interDER_};
  out.key = std::move(*key);
  out.leaf = std::move(*leaf);
  X509_up_ref(interCert_.get());
  out.intermediate.reset(interCert_.get());
  return out;
}

Status LocalCA::AcceptsLeaf(std::string_view der, std::string_view dnsName, Instant at) const {
  if (der.empty()) return fail(Error("no certificate was presented"));
  auto cert = parseCertDER(der);
  if (!cert) return fail(errorf("the certificate does not parse: %w", cert.error()));
  const std::string host = hostOnly(dnsName);
  if (host.empty()) return fail(Error("no host to check the certificate against"));
  if (!coversHost(host)) {
    return fail(Error(format("%s is outside the zones this device's authority covers", host)));
  }
  ERR_clear_error();
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  UntrustedPtr untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted || X509_STORE_add_cert(store.get(), rootCert_.get()) != 1 ||
      sk_X509_push(untrusted.get(), interCert_.get()) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), untrusted.get()) != 1) {
    return fail(opensslError("verify"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return fail(opensslError("verify"));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return fail(errorf("this device's authority did not issue that certificate: %w",
                       Error(X509_verify_cert_error_string(code))));
  }
  return {};
}

// ---- removal ----

Status LocalCA::Remove() const {
  auto folder = FolderLock::take(dir_, true);
  Status first;
  for (const std::string_view name :
       {"root.key", "intermediate.key", "root.crt", "intermediate.crt", "ca.json"}) {
    auto st = files::removeFile(path(dir_, name));
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace fenra::authority
