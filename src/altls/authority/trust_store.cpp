/*
 * Puts a root certificate into the trust stores of the platform and of the browsers, and takes it
 * out again, by running command-line tools. storesFor builds the list of stores; the operations
 * further down walk it, ask Available before they touch a store, and turn the outcome into a
 * Result, so one failing store does not stop the rest. Tools that read the certificate from a file
 * get a temporary one, deleted once they have returned. Replaced roots stay on record while a
 * store was skipped or failed to remove them, and InstallForCA tries to clear them before it adds
 * the current root.
 */
#include "altls/authority/trust_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "altls/authority/superseded_roots.hpp"
#include "common/files.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace fenra::authority {

namespace {}  // namespace

// ---- temporary files and parsing ----

fenra::Result<TempFile> tempCert(std::string_view pem) {
  std::string tmpl = files::join(files::tempDir(), "zarn-root-XXXXXX.crt");
  // mkstemps fills in the six X's in place and leaves the last 4 characters, ".crt", alone, so
  // tmpl holds the real name from here on.
  files::Fd fd(::mkstemps(tmpl.data(), 4));
  if (fd.get() < 0) return fail(Error::fromErrno("create", tmpl, errno));
  // The cleanup carries its own copy of the path and so outlives tmpl. The failure branches below
  // call it themselves; on success the duty passes to the caller.
  TempFile file{tmpl, [p = tmpl] { (void)files::removeFile(p); }};
  if (::fchmod(fd.get(), files::fileMode) != 0) {
    // Saved first, because deleting the file can change errno.
    const int err = errno;
    file.cleanup();
    return fail(Error::fromErrno("chmod", tmpl, err));
  }
  // write may take fewer bytes than it was offered: if 1000 of 1200 are taken, the view moves on
  // by 1000 and the next round offers the other 200. An interrupted call is repeated with nothing
  // consumed.
  while (!pem.empty()) {
    const ssize_t n = ::write(fd.get(), pem.data(), pem.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      file.cleanup();
      return fail(Error::fromErrno("write", tmpl, err));
    }
    pem.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand before the path is handed on, because a delayed write error may show up only
  // here.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    file.cleanup();
    return fail(Error::fromErrno("close", tmpl, err));
  }
  return file;
}

fenra::Result<X509Ptr> parseCertPEM(std::string_view pem) {
  // Only the first PEM block counts; whatever follows it is ignored.
  const auto block = firstPemBlock(pem);
  if (!block) return fail(Error("altls: the root is not PEM"));
  return parseCertDER(block->bytes);
}

// ---- Windows ----

Availability windowsStore::Available(const Context&) {
  if (!lookPath("certutil")) {
    return {false,
            "certutil was not found — it ships with Windows, so this is unusual; install the "
            "certificate manually via certmgr.msc"};
  }
  return {true, ""};
}

Status windowsStore::Install(const Context& ctx, std::string_view pem, const std::string&) {
  auto file = tempCert(pem);
  if (!file) return fail(file.error());
  // With -user the certificate goes into the current user's Root store, not the machine's. The
  // label is not passed on: Remove finds the certificate by its thumbprint.
  auto r = run_(ctx, "certutil", {"-user", "-addstore", "Root", file->path});
  file->cleanup();
  if (r.err) return fail(*r.err);
  return {};
}

Status windowsStore::Remove(const Context& ctx, const X509* cert, const std::string&) {
  auto r = run_(ctx, "certutil", {"-user", "-delstore", "Root", thumbprint(cert)});
  if (r.err) return fail(*r.err);
  return {};
}

// ---- macOS ----

namespace {
std::string keychainFile() {
  return files::join(files::homeDir(), "Library/Keychains/login.keychain-db");
}
}  // namespace

Availability macKeychain::Available(const Context&) {
  if (!lookPath("security")) {
    return {false,
            "the `security` tool was not found — install the certificate manually via Keychain "
            "Access"};
  }
  return {true, ""};
}

Status macKeychain::Install(const Context& ctx, std::string_view pem, const std::string&) {
  auto file = tempCert(pem);
  if (!file) return fail(file.error());
  auto r = run_(ctx, "security",
                {"add-trusted-cert", "-r", "trustRoot", "-k", keychainFile(), file->path});
  // Only an add that succeeded is checked further; otherwise the tool's own error is returned.
  // Either way the temporary file is deleted before returning.
  Status st = r.err ? Status(fail(*r.err)) : confirmTrusted(ctx, pem);
  file->cleanup();
  return st;
}

// add-trusted-cert can succeed and still leave the certificate untrusted (the user dismissed the
// authorisation prompt); only the exported trust settings tell.
Status macKeychain::confirmTrusted(const Context& ctx, std::string_view pem) {
  auto cert = parseCertPEM(pem);
  if (!cert) return fail(cert.error());
  const std::string sha1Hex = thumbprint(cert->get());
  std::string tmpl = files::join(files::tempDir(), "zarn-trustXXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::fromErrno("mkdtemp", tmpl, errno));
  // Removes the folder and the exported settings on every way out below, error returns included.
  // The error_code keeps a failed deletion from throwing out of the destructor.
  struct RemoveAll {
    std::string dir;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  const std::string plist = files::join(tmpl, "trust.plist");
  auto exported = run_(ctx, "security", {"trust-settings-export", plist});
  if (exported.err) {
    return fail(
        errorf("the certificate was added but its trust settings could not be read back: %w",
               *exported.err));
  }
  // The export is turned into XML because the search below needs text; "-o -" sends it to standard
  // output, where the runner picks it up.
  auto xml = run_(ctx, "plutil", {"-convert", "xml1", "-o", "-", plist});
  if (xml.err) {
    return fail(errorf(
        "the certificate was added but its trust settings could not be read back: %w", *xml.err));
  }
  // Trust settings are keyed by the certificate's SHA-1 in hex. The text is upper-cased before the
  // search, so the match relies on thumbprint giving upper-case digits.
  if (toUpper(xml.output).find(sha1Hex) == std::string::npos) {
    return fail(
        Error("the certificate was added to the login keychain but is NOT trusted there — macOS "
              "recorded no trust settings for it, so browsers will still refuse zarn sites. Open "
              "Keychain Access, find \"zarn local root\" and set it to \"Always Trust\""));
  }
  return {};
}

Status macKeychain::Remove(const Context& ctx, const X509* cert, const std::string&) {
  // -Z selects by SHA-1 hash, so another certificate with the same common name stays in the
  // keychain.
  auto r = run_(ctx, "security", {"delete-certificate", "-Z", thumbprint(cert), keychainFile()});
  if (r.err) return fail(*r.err);
  return {};
}

// ---- NSS ----

Availability nssStore::Available(const Context&) {
  if (!lookPath("certutil")) {
    return {false,
            "the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, Fedora: "
            "nss-tools). Without it this store must be updated by hand"};
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    // With create_ set, a missing folder is made right here, so merely asking for availability can
    // change the disk. Without it a missing folder means there is no such profile.
    if (!create_) return {false, "no such profile: " + dir_};
    if (auto made = files::makeDirs(dir_); !made) {
      return {false, "could not create " + dir_ + ": " + made.error().message()};
    }
  }
  return {true, ""};
}

Status nssStore::Install(const Context& ctx, std::string_view pem, const std::string& label) {
  auto file = tempCert(pem);
  if (!file) return fail(file.error());
  // The sql: prefix selects the SQLite form of the database, whose certificate file is the
  // cert9.db that hasCertDB looks for.
  const std::string db = "sql:" + dir_;
  // An earlier root under the same nickname would make the add fail; whether there was one
  // does not matter.
  (void)run_(ctx, "certutil", {"-d", db, "-D", "-n", label});
  // "C,," trusts the root as an issuer of server certificates only; the two empty fields would be
  // e-mail and code signing.
  auto r = run_(ctx, "certutil", {"-d", db, "-A", "-t", "C,,", "-n", label, "-i", file->path});
  file->cleanup();
  if (r.err) return fail(*r.err);
  return {};
}

// The certificate is ignored and the nickname alone decides, so the label must be the one Install
// was given. RemoveEveryRoot makes use of this.
Status nssStore::Remove(const Context& ctx, const X509*, const std::string& label) {
  auto r = run_(ctx, "certutil", {"-d", "sql:" + dir_, "-D", "-n", label});
  if (r.err) return fail(*r.err);
  return {};
}

std::optional<std::vector<std::string>> nssStore::OurLabels(const Context& ctx) {
  auto r = run_(ctx, "certutil", {"-d", "sql:" + dir_, "-L"});
  // nullopt means the contents are unknown, and callers then attempt the removal anyway; an empty
  // list means that none of ours is there.
  if (r.err) return std::nullopt;
  // One certificate a line: the nickname, then its trust flags. Ours are the prefix and 12 hex
  // digits, so the nickname is read by its length and no column widths are relied on.
  std::vector<std::string> out;
  const std::string prefix = trustStoreLabel("");
  for (const auto line : splitOn(r.output, '\n')) {
    // With a prefix of 16 characters, for example, a line needs at least 28, and its characters 0
    // to 27 become the label.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 12) continue;
    const std::string label(line.substr(0, prefix.size() + 12));
    const std::string_view rest = line.substr(label.size());
    // What follows must be blank or the end of the line; otherwise the nickname is a longer one
    // that only begins like ours.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') continue;
    if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

// ---- store lists ----

std::vector<std::string> firefoxProfileRoots() {
  std::vector<std::string> roots;
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    roots.push_back(files::join(appdata, "Mozilla/Firefox/Profiles"));
  }
  const std::string home = files::homeDir();
  // The XDG rules call for an absolute path, so a relative value is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    roots.push_back(files::join(xdg, "mozilla/firefox"));
  }
  if (!home.empty()) {
    for (const char* sub :
         {".config/mozilla/firefox", ".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
          ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
      roots.push_back(files::join(home, sub));
    }
  }
  // When XDG_CONFIG_HOME is the home folder's .config, its entry equals the first one from the
  // home list and stands right before it, so std::unique drops it without a sort and the order is
  // kept.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

namespace {

namespace fs = std::filesystem;

bool hasCertDB(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "cert9.db", ec);
}

// The profile folders profiles.ini names: "Path=" lines, relative to the root unless their
// section says IsRelative=0. Firefox writes the file; a damaged one names nothing useful.
std::vector<fs::path> namedProfiles(const fs::path& root) {
  std::vector<fs::path> out;
  const auto ini = files::readFile((root / "profiles.ini").string(), 1 << 20);
  if (!ini) return out;
  std::string path;
  bool relative = true;
  // Closes a section: its path, if it had one, is recorded and both values go back to their
  // defaults. Waiting for the section's end lets Path and IsRelative come in either order, and a
  // section without IsRelative counts as relative. "Path=Profiles/ab.default" under the root gives
  // root/Profiles/ab.default.
  auto flush = [&] {
    if (!path.empty()) out.push_back(relative ? root / path : fs::path(path));
    path.clear();
    relative = true;
  };
  for (auto line : splitOn(*ini, '\n')) {
    line = trimSpace(line);
    if (line.starts_with('[')) {
      flush();
    } else if (line.starts_with("Path=")) {
      path = std::string(line.substr(5));
    } else if (line.starts_with("IsRelative=")) {
      relative = line.substr(11) != "0";
    }
  }
  // The last section has no header after it to close it.
  flush();
  return out;
}

}  // namespace

FirefoxProfileList findFirefoxProfiles() {
  FirefoxProfileList out;
  for (const auto& rootText : firefoxProfileRoots()) {
    const fs::path root(rootText);
    std::error_code ec;
    // Folders directly in the root count if they hold a database, even when profiles.ini does not
    // name them. A root that does not exist sets ec and adds nothing.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && hasCertDB(it->path())) out.usable.push_back(it->path().string());
    }
    // A named profile may lie outside the root or be one the scan has already found; the normal
    // form brings such spellings together so that the step below can drop the repeat.
    for (const auto& named : namedProfiles(root)) {
      const std::string p = named.lexically_normal().string();
      (hasCertDB(named) ? out.usable : out.unopened).push_back(p);
    }
  }
  for (auto* list : {&out.usable, &out.unopened}) {
    // Sorted first, because std::unique removes only equal neighbours.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

std::vector<std::string> firefoxProfiles() { return findFirefoxProfiles().usable; }

bool firefoxRunning(const std::string& profileDir) {
  // A running Firefox on Linux keeps a symbolic link "lock" whose target ends in "+<pid>".
  std::error_code ec;
  const std::string target = fs::read_symlink(fs::path(profileDir) / "lock", ec).string();
  if (ec) return false;
  const std::size_t plus = target.rfind('+');
  if (plus == std::string::npos) return false;
  const std::string_view digits = std::string_view(target).substr(plus + 1);
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Everything after the plus must be a number: "host:+4242" gives 4242, while "+42x" is refused.
  // Zero and negative values must not reach kill, which would take them for process groups.
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does, but
  // under another user. A lock left by a Firefox that has ended thus normally counts as not
  // running.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Availability FirefoxUnopened::Available(const Context&) {
  return {false,
          "Firefox has a profile it has not opened yet, so it has no certificate database to add "
          "the root to: start Firefox once, then run this command again"};
}

std::string nssStore::RemovalNote() const {
  // A store that may create its own folder is not treated as a Firefox profile and gets no note.
  if (create_ || !firefoxRunning(dir_)) return {};
  return "Firefox is running with this profile and trusts the root until it is restarted";
}

Stores storesFor(std::string_view platform, Runner run) {
  // An empty runner is replaced before it is copied into the stores.
  if (!run) run = ExecRunner;
  Stores out;
  if (platform == "android") return out;
  if (platform == "windows") {
    out.push_back(std::make_shared<windowsStore>(run));
  } else if (platform == "darwin") {
    // Any platform name not matched above, not just Linux, ends up in the branch after this one
    // with the NSS database.
    out.push_back(std::make_shared<macKeychain>(run));
  } else {
    out.push_back(std::make_shared<nssStore>(run, files::join(files::homeDir(), ".pki/nssdb"),
                                             "Chrome/Chromium (NSS)", true));
  }
  const auto firefox = findFirefoxProfiles();
  for (const auto& profile : firefox.usable) {
    const std::string base = std::filesystem::path(profile).filename().string();
    out.push_back(std::make_shared<nssStore>(run, profile, "Firefox (" + base + ")", false));
  }
  // The placeholder goes in only when no profile is usable, so the user learns why nothing
  // happened in Firefox. With one usable profile the unopened ones are passed over in silence.
  if (firefox.usable.empty() && !firefox.unopened.empty()) {
    out.push_back(std::make_shared<FirefoxUnopened>());
  }
  return out;
}

// ---- operations ----

namespace {

// Gives exactly one Result for each store, in the order of the stores; RemoveRoot pairs the two
// lists by index. Skipped means op was not called, and a Result with neither Skipped nor Done is a
// failure whose error is in Detail.
template <typename Op>
std::vector<Result> eachStore(const Context& ctx, const Stores& stores, Op op) {
  std::vector<Result> out;
  for (const auto& store : stores) {
    Result r;
    r.Store = store->Name();
    if (const auto av = store->Available(ctx); !av.ok) {
      r.Skipped = true;
      r.Detail = av.reason;
    } else if (const Status st = op(*store); st) {
      r.Done = true;
    } else {
      r.Detail = st.error().message();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<Result> InstallRoot(const Context& ctx, const Stores& stores, std::string_view pem,
                                const std::string& label) {
  return eachStore(ctx, stores, [&](TrustStore& s) { return s.Install(ctx, pem, label); });
}

namespace {

// A profile Firefox never opened cannot hold a root: nothing to say about it when removing.
Stores canHold(const Stores& stores) {
  Stores out;
  for (const auto& s : stores) {
    if (!std::dynamic_pointer_cast<FirefoxUnopened>(s)) out.push_back(s);
  }
  return out;
}

bool holds(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

std::vector<Superseded> pendingRoots(const LocalCA& ca) {
  auto out = supersededRoots(ca.Dir());
  // The root replaced by this authority object may be on disk already; it is added only when its
  // fingerprint is not among the kept ones, so it is not removed twice.
  if (const auto now = ca.Superseded()) {
    const bool kept = std::any_of(out.begin(), out.end(), [&](const Superseded& s) {
      return s.Fingerprint == now->Fingerprint;
    });
    if (!kept) out.push_back(*now);
  }
  return out;
}

std::vector<Result> RemoveRoot(const Context& ctx, const Stores& stores, std::string_view pem,
                               const std::string& label) {
  auto cert = parseCertPEM(pem);
  // Without a readable certificate no store is touched, and a single Result named "all" carries
  // the error.
  if (!cert) return {Result{"all", false, false, cert.error().message()}};
  const Stores holding = canHold(stores);
  auto out =
      eachStore(ctx, holding, [&](TrustStore& s) { return s.Remove(ctx, cert->get(), label); });
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].Done) out[i].Detail = holding[i]->RemovalNote();
  }
  return out;
}

std::vector<Result> RemoveSuperseded(const Context& ctx, const Stores& stores, const LocalCA& ca) {
  std::vector<Result> out;
  const Stores holding = canHold(stores);
  for (const auto& old : pendingRoots(ca)) {
    auto cert = parseCertPEM(old.PEM);
    if (!cert) continue;
    const std::string label = trustStoreLabel(old.Fingerprint);
    // Tracks one old root across the stores. A store that is skipped or fails clears it, and the
    // root's record then survives for another try; one store's success does not make up for
    // another's failure.
    bool settled = true;
    for (const auto& store : holding) {
      Result r{store->Name(), false, false, ""};
      if (const auto av = store->Available(ctx); !av.ok) {
        // It may hold the root all the same (its tool missing for now): kept for a later try.
        r.Skipped = true;
        r.Detail = av.reason;
        settled = false;
      } else if (const auto labels = store->OurLabels(ctx); labels && !holds(*labels, label)) {
        // The store can list its roots and this one is not among them: there is nothing to remove
        // and nothing to report, and settled stays as it was. A store that cannot list goes on to
        // the removal instead.
        continue;
      } else if (const Status st = store->Remove(ctx, cert->get(), label); st) {
        r.Done = true;
        r.Detail = store->RemovalNote();
      } else {
        r.Detail = st.error().message();
        settled = false;
      }
      out.push_back(std::move(r));
    }
    if (settled) forgetSuperseded(ca.Dir(), old.Fingerprint);
  }
  return out;
}

std::vector<Result> RemoveEveryRoot(const Context& ctx, const Stores& stores, const LocalCA& ca) {
  const auto current = parseCertPEM(ca.RootPEM());
  if (!current) return {Result{"all", false, false, current.error().message()}};
  const std::string currentLabel = trustStoreLabel(ca.RootFingerprint());
  const auto kept = pendingRoots(ca);
  // Shared by all stores and all kept roots, unlike in RemoveSuperseded, where each old root has
  // its own.
  bool settled = true;
  std::vector<Result> out;
  for (const auto& store : canHold(stores)) {
    Result r{store->Name(), false, false, ""};
    if (const auto av = store->Available(ctx); !av.ok) {
      r.Skipped = true;
      r.Detail = av.reason;
      settled = false;
      out.push_back(std::move(r));
      continue;
    }
    std::vector<std::string> failures;
    std::size_t older = 0;
    if (const auto labels = store->OurLabels(ctx)) {
      for (const auto& label : *labels) {
        // The current certificate goes along with older labels too. That works because nssStore,
        // and SystemStore where it can list, remove by label and do not look at the certificate.
        if (const Status st = store->Remove(ctx, current->get(), label); !st) {
          failures.push_back(st.error().message());
        } else if (label != currentLabel) {
          ++older;
        }
      }
      if (labels->empty()) r.Detail = "none of ours was there";
    } else {
      if (const Status st = store->Remove(ctx, current->get(), currentLabel); !st) {
        failures.push_back(st.error().message());
      }
      // A store that cannot list its roots may never have held an older one: only a removal
      // that worked counts.
      for (const auto& old : kept) {
        auto cert = parseCertPEM(old.PEM);
        if (!cert || !store->Remove(ctx, cert->get(), trustStoreLabel(old.Fingerprint))) {
          // A failure here does not go into failures: the store can still be reported as done for
          // the current root, while the older ones stay on record.
          settled = false;
        } else {
          ++older;
        }
      }
    }
    r.Done = failures.empty();
    if (!r.Done) {
      settled = false;
      // Joins the errors with "; ", so failures "a" and "b" read "a; b".
      for (const auto& f : failures) r.Detail += (r.Detail.empty() ? "" : "; ") + f;
    } else if (r.Detail.empty()) {
      // Reached only with no failures and Detail still empty, so a store that held none of ours
      // keeps that text and gets no restart note.
      r.Detail = store->RemovalNote();
      // Two older roots give "also 2 older roots of ours", one gives "root" without the s; a
      // restart note follows after "; ".
      if (older > 0) {
        const std::string also =
            format("also %d older root%s of ours", static_cast<int>(older), older == 1 ? "" : "s");
        r.Detail = r.Detail.empty() ? also : also + "; " + r.Detail;
      }
    }
    out.push_back(std::move(r));
  }
  // The kept roots are forgotten together or not at all: a single skipped store or failed removal
  // leaves all their records for the next attempt.
  if (settled) {
    for (const auto& old : kept) forgetSuperseded(ca.Dir(), old.Fingerprint);
  }
  return out;
}

InstallReport InstallForCA(const Context& ctx, const Stores& stores,
                           const std::shared_ptr<LocalCA>& ca) {
  InstallReport report;
  if (!ca) {
    report.results.push_back(Result{"all", false, false, "there is no local authority to install"});
    return report;
  }
  // The roots this authority replaced, in this run or an earlier one whose removal did not
  // finish.
  report.results = RemoveSuperseded(ctx, stores, *ca);
  auto installed = InstallRoot(ctx, stores, ca->RootPEM(), trustStoreLabel(ca->RootFingerprint()));
  // The removals come first in the report and the installs after them, so one store can appear
  // more than once.
  report.results.insert(report.results.end(), installed.begin(), installed.end());
  const bool any = std::any_of(report.results.begin(), report.results.end(),
                               [](const Result& r) { return r.Done; });
  if (any) {
    // An error from recording the install goes into report.err; the stores have been changed by
    // then, and their results are returned as they are.
    if (auto st = ca->MarkInstalled(); !st) report.err = st.error();
  }
  return report;
}

}  // namespace fenra::authority
