/*
 * Decides whether a caller gets a local certificate authority or a null pointer, which means
 * falling back to passthrough in the trusted mode and to plain http in the in-app browser.
 * TrustedCA goes through a row of gates (platform, stored authority, successful open, installed
 * root), while OwnBrowserCA needs only the open to succeed. A failed open, dropped zones and a
 * pending install are told through the log callback, not to the caller.
 */
#include "altls/authority/activate.hpp"

namespace fenra::authority {

namespace {

// An empty LogFn is allowed: the line is then dropped.
void logLine(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

// Names match exactly, so "Windows" or an unknown platform gives None, and TrustedCA then returns
// null without logging.
TrustClass trustClassOf(std::string_view platform) {
  if (platform == "windows" || platform == "darwin" || platform == "linux" || platform == "ios") {
    return TrustClass::Install;
  }
  if (platform == "android") return TrustClass::Import;
  return TrustClass::None;
}

std::shared_ptr<LocalCA> TrustedCA(const std::string& stateDir,
                                   const std::vector<std::string>& zones, std::string_view platform,
                                   const LogFn& log) {
  if (trustClassOf(platform) == TrustClass::None) return nullptr;
  // Only the in-app browser's decision creates the authority; the trusted mode is offered once
  // one exists.
  if (!LoadLocalCA(stateDir)) return nullptr;
  auto ca = OpenLocalCA(stateDir, zones);
  if (!ca) {
    logLine(log, "the trusted mode is set up but unusable (" + ca.error().message() +
                     ") — using passthrough");
    return nullptr;
  }
  // Dropped zones are only reported; they do not by themselves withhold the authority.
  if (const auto dropped = (*ca)->DroppedZones(); !dropped.empty()) {
    logLine(log, DroppedZonesNote(dropped, "en"));
  }
  if (!(*ca)->NeedsInstall()) return *ca;  // not tracked, or this very root is installed
  logLine(log, NeedsInstallNoteFor(platform, (*ca)->NeverInstalled()));
  return nullptr;
}

std::shared_ptr<LocalCA> OwnBrowserCA(const std::string& stateDir,
                                      const std::vector<std::string>& zones, const LogFn& log) {
  // Unlike TrustedCA, this does not ask LoadLocalCA first, so the open is tried even where no
  // authority is stored yet.
  auto ca = OpenLocalCA(stateDir, zones);
  if (!ca) {
    logLine(log, "the in-app browser has no certificate authority (" + ca.error().message() +
                     ") — using plain http");
    return nullptr;
  }
  if (const auto dropped = (*ca)->DroppedZones(); !dropped.empty()) {
    logLine(log, DroppedZonesNote(dropped, "en"));
  }
  return *ca;
}

std::string NeedsInstallNoteFor(std::string_view platform, bool neverInstalled) {
  // Tested before neverInstalled, so android gets this same text after a zone change too.
  if (trustClassOf(platform) == TrustClass::Import) {
    return "this device has a certificate that has not been imported yet — until it is, zarn "
           "sites open with a certificate warning each time. They still work and are still "
           "checked against the chain; the padlock is what is missing.";
  }
  if (neverInstalled) {
    return "this device's certificate is not installed yet — install it to get the padlock. zarn "
           "sites still work and are still checked against the chain, with a certificate warning "
           "each time until you do.";
  }
  return "the admin-zone list changed, so this device has a new certificate — install it again to "
         "get the padlock back. zarn sites still work and are still checked against the chain, "
         "with a certificate warning each time until you do.";
}

}  // namespace fenra::authority
