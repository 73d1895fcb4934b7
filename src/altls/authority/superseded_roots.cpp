/*
 * Stores each replaced root certificate as a PEM file of its own, named by its fingerprint, in a
 * folder below the authority's. Keeping and forgetting build the path by the same rule and check
 * the fingerprint before they do, while listing opens the files and takes fingerprint and name
 * from the certificate inside. Nothing is held in memory, so a later process finds what an earlier
 * one kept.
 */
#include "altls/authority/superseded_roots.hpp"

#include <algorithm>
#include <filesystem>

#include "altls/authority/x509.hpp"
#include "common/files.hpp"

namespace fenra::authority {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view folder = "superseded";
constexpr std::string_view suffix = ".crt";
// A root certificate of ours is well under 1 KiB; anything much bigger is not one.
constexpr std::size_t maxCertBytes = 16 << 10;
// Replacements happen when the zone list changes; more than this many waiting is damage.
constexpr std::size_t maxKept = 64;

// Exactly 64 lower-case hex digits pass, so a string with a slash, a dot or an upper-case letter
// never becomes part of a path.
bool isFingerprint(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string fileOf(const std::string& caDir, std::string_view fingerprint) {
  return files::join(files::join(caDir, folder), std::string(fingerprint) + std::string(suffix));
}

}  // namespace

Status keepSuperseded(const std::string& caDir, const Superseded& root) {
  if (!isFingerprint(root.Fingerprint)) return fail(Error("not a root fingerprint"));
  if (auto st = files::makeDirs(files::join(caDir, folder)); !st) return st;
  return files::writeFileAtomic(fileOf(caDir, root.Fingerprint), root.PEM);
}

std::vector<Superseded> supersededRoots(const std::string& caDir) {
  std::vector<Superseded> out;
  std::error_code ec;
  // A folder that does not exist sets ec, so the body never runs and the list comes back empty.
  for (fs::directory_iterator it(fs::path(caDir) / folder, ec), end;
       !ec && it != end && out.size() < maxKept; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix)) continue;
    const auto pem = files::readFile(it->path().string(), maxCertBytes);
    if (!pem) continue;
    const auto block = firstPemBlock(*pem);
    if (!block) continue;
    const auto cert = parseCertDER(block->bytes);
    if (!cert) continue;
    out.push_back(Superseded{fingerprint(cert->get()), commonName(cert->get()), *pem});
  }
  std::sort(out.begin(), out.end(),
            [](const Superseded& a, const Superseded& b) { return a.Fingerprint < b.Fingerprint; });
  // Two files may hold the same certificate; the sort has put equal fingerprints side by side,
  // which std::unique needs.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Superseded& a, const Superseded& b) {
                          return a.Fingerprint == b.Fingerprint;
                        }),
            out.end());
  return out;
}

void forgetSuperseded(const std::string& caDir, std::string_view fingerprint) {
  if (!isFingerprint(fingerprint)) return;
  (void)files::removeFile(fileOf(caDir, fingerprint));
}

}  // namespace fenra::authority
