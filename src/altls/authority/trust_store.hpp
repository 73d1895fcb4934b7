// The trust stores the device's root is installed into and removed from, each driven by its
// platform's own command-line tool as the current user.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "altls/authority/x509.hpp"
#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/spawn.hpp"

namespace fenra::authority {

// What one store did for one operation.
struct Result {
  std::string Store;  // the store's name, or "all" for a failure before any store was tried
  bool Done = false;
  bool Skipped = false;  // the store was not available; nothing was tried
  // The reason for skipping or the error text; when done, usually empty, else what the user
  // should still know (a Firefox that keeps the removed root until it restarts).
  std::string Detail;
  bool operator==(const Result&) const = default;
};

struct Availability {
  bool ok = false;
  std::string reason;  // why not, for the user
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual Availability Available(const Context& ctx) = 0;
  // Adds the root (PEM text) as a trusted root.
  virtual Status Install(const Context& ctx, std::string_view pem, const std::string& label) = 0;
  virtual std::string Name() const = 0;
  virtual Status Remove(const Context& ctx, const X509* cert, const std::string& label) = 0;
  // After a successful removal: anything that still holds on to the root, for the user.
  virtual std::string RemovalNote() const { return {}; }
  // The labels of every root of ours the store holds (those beginning "zarn local root "); none
  // when the store cannot list what it holds.
  virtual std::optional<std::vector<std::string>> OurLabels(const Context&) { return std::nullopt; }
};
using Stores = std::vector<std::shared_ptr<TrustStore>>;

// The current user's Windows root store, through certutil.
class windowsStore : public TrustStore {
 public:
  explicit windowsStore(Runner run) : run_(std::move(run)) {}
  Availability Available(const Context& ctx) override;
  Status Install(const Context& ctx, std::string_view pem, const std::string& label) override;
  std::string Name() const override { return "Windows (current user)"; }
  Status Remove(const Context& ctx, const X509* cert, const std::string& label) override;

 private:
  Runner run_;
};

// The macOS login keychain, through security and plutil.
class macKeychain : public TrustStore {
 public:
  explicit macKeychain(Runner run) : run_(std::move(run)) {}
  Availability Available(const Context& ctx) override;
  Status Install(const Context& ctx, std::string_view pem, const std::string& label) override;
  std::string Name() const override { return "macOS login keychain"; }
  Status Remove(const Context& ctx, const X509* cert, const std::string& label) override;
  // Whether the keychain recorded trust settings for the certificate.
  Status confirmTrusted(const Context& ctx, std::string_view pem);

 private:
  Runner run_;
};

// An NSS database (Chrome/Chromium's on Linux, or a Firefox profile's), through NSS certutil.
class nssStore : public TrustStore {
 public:
  nssStore(Runner run, std::string dir, std::string label, bool create)
      : run_(std::move(run)), dir_(std::move(dir)), label_(std::move(label)), create_(create) {}
  Availability Available(const Context& ctx) override;
  Status Install(const Context& ctx, std::string_view pem, const std::string& label) override;
  std::string Name() const override { return label_; }
  Status Remove(const Context& ctx, const X509* cert, const std::string& label) override;
  std::string RemovalNote() const override;
  std::optional<std::vector<std::string>> OurLabels(const Context& ctx) override;
  const std::string& dir() const { return dir_; }

 private:
  Runner run_;
  std::string dir_;
  std::string label_;
  bool create_;
};

// Firefox profiles that exist but that Firefox has never opened: they have no certificate
// database yet, so there is nothing to add the root to. Stands for all of them in one result,
// and only when no Firefox profile could take the root.
class FirefoxUnopened : public TrustStore {
 public:
  Availability Available(const Context& ctx) override;
  Status Install(const Context&, std::string_view, const std::string&) override { return {}; }
  std::string Name() const override { return "Firefox"; }
  Status Remove(const Context&, const X509*, const std::string&) override { return {}; }
};

// The stores of a platform, in the order they are tried; ExecRunner when run is empty.
Stores storesFor(std::string_view platform, Runner run = nullptr);

// The folders Firefox keeps its profiles in, in the order they are looked at: the Windows one
// under APPDATA; $XDG_CONFIG_HOME/mozilla/firefox and ~/.config/mozilla/firefox (where
// current releases put a new user's profiles); ~/.mozilla/firefox (older releases and older
// users); the Snap and Flatpak packages' own.
std::vector<std::string> firefoxProfileRoots();

struct FirefoxProfileList {
  std::vector<std::string> usable;    // hold a certificate database (cert9.db), sorted by path
  std::vector<std::string> unopened;  // named in profiles.ini but without one yet, sorted
};
FirefoxProfileList findFirefoxProfiles();
// Firefox profile folders that can take the root (those holding cert9.db), sorted by path.
std::vector<std::string> firefoxProfiles();

// Whether a Firefox runs with this profile now (its lock names a live process).
bool firefoxRunning(const std::string& profileDir);

std::vector<Result> InstallRoot(const Context& ctx, const Stores& stores, std::string_view pem,
                                const std::string& label);
std::vector<Result> RemoveRoot(const Context& ctx, const Stores& stores, std::string_view pem,
                               const std::string& label);

// The roots the authority replaced whose removal has not settled: those its folder keeps, and
// this run's should keeping it on disk have failed.
std::vector<Superseded> pendingRoots(const LocalCA& ca);

// Takes the roots the authority superseded (this run's, and those its folder keeps from earlier
// runs, superseded_roots.hpp) out of the stores, and forgets each one whose removal settled: every
// available store took it out or, when it can list its roots, does not hold it. Results root by
// root, store by store; a store that does not hold a root gives no result for it.
std::vector<Result> RemoveSuperseded(const Context& ctx, const Stores& stores, const LocalCA& ca);

// Takes every root of ours out of the stores: the authority's current root, the superseded ones
// it keeps, and, in a store that lists its roots, every other one of ours it holds (left by an
// authority whose files were lost). One result per store; done for a store that lists its roots
// and holds none of ours. The kept superseded roots are forgotten once every store is rid of
// them.
std::vector<Result> RemoveEveryRoot(const Context& ctx, const Stores& stores, const LocalCA& ca);

struct InstallReport {
  std::vector<Result> results;
  std::optional<Error> err;  // the marker could not be written
};
// Installs the authority's root after taking out the root it superseded, and records the
// installation when any store took part.
InstallReport InstallForCA(const Context& ctx, const Stores& stores,
                           const std::shared_ptr<LocalCA>& ca);

// A temporary file holding the PEM for a command to read, and the clean-up that deletes it.
struct TempFile {
  std::string path;
  std::function<void()> cleanup;
};
fenra::Result<TempFile> tempCert(std::string_view pem);

// The first PEM block of the text as a certificate.
fenra::Result<X509Ptr> parseCertPEM(std::string_view pem);

}  // namespace fenra::authority
