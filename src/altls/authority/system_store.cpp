#include "altls/authority/system_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>

#include "common/files.hpp"

namespace fenra::authority {

namespace {

namespace fs = std::filesystem;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everyone may read a root of the system's store: the links in /etc/ssl/certs point at the file
// itself, and programs that look roots up there run as any user.
constexpr mode_t anchorMode = 0644;

}  // namespace

SystemStore::Tool SystemStore::tool() const {
  if (lookPath("update-ca-certificates") && isDir(anchorDir_)) return Tool::updateCaCertificates;
  if (lookPath("trust")) return Tool::p11kitTrust;
  return Tool::none;
}

std::string SystemStore::anchorFile(const std::string& label) const {
  std::string name = label;
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return files::join(anchorDir_, name + ".crt");
}

std::optional<std::vector<std::string>> SystemStore::OurLabels(const Context&) {
  if (tool() != Tool::updateCaCertificates) return std::nullopt;
  constexpr std::string_view prefix = "zarn-local-root-", suffix = ".crt";
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(anchorDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    out.push_back("zarn local root " + digits);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Availability SystemStore::Available(const Context&) {
  const Tool t = tool();
  if (t == Tool::none) {
    return {false,
            "neither update-ca-certificates (Debian, Ubuntu: the ca-certificates package) nor "
            "p11-kit's trust (Fedora, Arch) was found, so the system's roots cannot be changed "
            "from here"};
  }
  const bool rights =
      t == Tool::updateCaCertificates ? ::access(anchorDir_.c_str(), W_OK) == 0 : ::geteuid() == 0;
  if (!rights) {
    return {false, "changing the system's trust store needs root's rights; run: " + asRoot_};
  }
  return {true, ""};
}

Status SystemStore::trustAnchor(const Context& ctx, const std::string& option,
                                std::string_view pem) {
  auto file = tempCert(pem);
  if (!file) return fail(file.error());
  auto r = run_(ctx, "trust", {"anchor", option, file->path});
  file->cleanup();
  if (r.err) return fail(*r.err);
  return {};
}

Status SystemStore::Install(const Context& ctx, std::string_view pem, const std::string& label) {
  if (tool() == Tool::p11kitTrust) return trustAnchor(ctx, "--store", pem);
  const std::string path = anchorFile(label);
  if (auto st = files::writeFileAtomic(path, pem); !st) return st;
  if (::chmod(path.c_str(), anchorMode) != 0) {
    const int err = errno;
    (void)files::removeFile(path);
    return fail(Error::fromErrno("chmod", path, err));
  }
  auto r = run_(ctx, "update-ca-certificates", {});
  if (r.err) {
    // A root the bundle does not hold must not wait in the folder for the next run of the tool.
    (void)files::removeFile(path);
    return fail(*r.err);
  }
  return {};
}

Status SystemStore::Remove(const Context& ctx, const X509* cert, const std::string& label) {
  if (tool() == Tool::p11kitTrust) {
    auto der = certDER(cert);
    if (!der) return fail(der.error());
    return trustAnchor(ctx, "--remove", pemEncode("CERTIFICATE", *der));
  }
  const std::string path = anchorFile(label);
  if (!files::exists(path)) return {};  // never installed here: nothing to take out
  if (auto st = files::removeFile(path); !st) return st;
  // --fresh: without it the tool keeps the links in /etc/ssl/certs to a file that is gone, and
  // the hash links OpenSSL looks roots up by with them.
  auto r = run_(ctx, "update-ca-certificates", {"--fresh"});
  if (r.err) return fail(*r.err);
  return {};
}

}  // namespace fenra::authority
