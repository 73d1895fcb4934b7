// The device's own certificate authority: a root and an intermediate, both name-constrained to
// the served zones, kept in a private folder of the state directory, issuing short-lived leaves
// for the TLS front.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/psl.hpp"
#include "altls/authority/x509.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"

namespace fenra::authority {

// A root that this run replaced because the zone list changed; kept in memory only, so that the
// trust operations can still take it out of the stores.
struct Superseded {
  std::string Fingerprint;
  std::string Subject;  // the replaced root's common name
  Bytes PEM;            // the replaced root, one "CERTIFICATE" block
};

// What the TLS front writes into a leaf's subject besides the host.
struct LeafNote {
  std::string Organization;
  std::vector<std::string> Units;
};

// What the TLS layer needs to present a leaf.
struct ServerCert {
  std::vector<Bytes> chain;  // DER: the leaf, then the intermediate; never the root
  PkeyPtr key;               // the leaf's own key
  X509Ptr leaf;
  X509Ptr intermediate;  // chain[1] as an object: handshakes send it without parsing it again
};

// Trims, lower-cases and strips surrounding dots of each zone, drops empty and repeated ones and
// sorts the rest.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones);
bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b);

// "zarn local root " and the first 12 hex digits of the root's fingerprint: the nickname of the
// root in trust stores that name their entries.
std::string trustStoreLabel(std::string_view rootFingerprint);

class LocalCA;

// Opens the authority in stateDir/altls-ca for these zones, creating it, or replacing it when the
// stored one was made for other zones.
fenra::Result<std::shared_ptr<LocalCA>> OpenLocalCA(const std::string& stateDir,
                                                    const std::vector<std::string>& zones);
// The stored authority as it is, or null when there is no usable one. Writes nothing.
std::shared_ptr<LocalCA> LoadLocalCA(const std::string& stateDir);

class LocalCA {
 public:
  // Use OpenLocalCA or LoadLocalCA.
  explicit LocalCA(std::string dir) : dir_(std::move(dir)) {}
  LocalCA(const LocalCA&) = delete;
  LocalCA& operator=(const LocalCA&) = delete;

  const std::string& Dir() const { return dir_; }
  std::vector<std::string> Zones() const { return zones_; }
  std::vector<DroppedZone> DroppedZones() const { return dropped_; }

  Bytes RootPEM() const;
  std::string RootFingerprint() const { return rootFingerprint_; }
  // The SPKI digests of the root, then of the intermediate.
  std::vector<std::string> SPKIHashes() const;
  std::optional<authority::Superseded> Superseded() const;

  bool NeedsInstall() const;
  bool NeverInstalled() const;
  // Record that the current root is installed (or, for MarkRemoved, that it is not) and persist
  // it. The in-memory marker changes even when the file cannot be written.
  Status MarkInstalled();
  Status MarkRemoved();

  bool Covers(std::string_view name) const;
  fenra::Result<ServerCert> Issue(std::string_view name) const;
  fenra::Result<ServerCert> IssueNoted(std::string_view name, const LeafNote& note) const;
  // Whether this authority issued a certificate that is valid for the host at that time.
  Status AcceptsLeaf(std::string_view der, std::string_view dnsName, Instant at) const;
  // Deletes the authority's files; the folder stays.
  Status Remove() const;

 private:
  friend fenra::Result<std::shared_ptr<LocalCA>> OpenLocalCA(const std::string&,
                                                             const std::vector<std::string>&);
  friend std::shared_ptr<LocalCA> LoadLocalCA(const std::string&);

  struct Stored;
  static std::optional<Stored> load(const std::string& dir);
  Status generate();
  Status saveState() const;
  Status setMarker(std::string marker);
  bool coversHost(std::string_view host) const;

  std::string dir_;
  std::vector<std::string> zones_;
  std::vector<DroppedZone> dropped_;
  X509Ptr rootCert_;
  PkeyPtr rootKey_;
  X509Ptr interCert_;
  PkeyPtr interKey_;
  Bytes interDER_;
  std::string rootFingerprint_;

  // The marker and the superseded record are the only fields that change after opening; the
  // trust operations write them while connection tasks read them.
  mutable std::mutex mu_;
  std::optional<std::string> installed_;
  std::optional<authority::Superseded> superseded_;
};

}  // namespace fenra::authority
