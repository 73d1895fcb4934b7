// Roots of ours that were replaced and may still sit in trust stores. A replaced root's files are
// overwritten, so its certificate is kept here (the authority's folder, "superseded/<fingerprint>
// .crt") until its removal from the stores has succeeded: a run that ends before it, or a store
// that failed, leaves it for the next start, and `trust remove` still finds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "common/error.hpp"

namespace fenra::authority {

// Keeps the replaced root (caDir is the authority's folder, "altls-ca").
Status keepSuperseded(const std::string& caDir, const Superseded& root);

// Every kept root, in fingerprint order; files that do not hold a certificate are skipped.
std::vector<Superseded> supersededRoots(const std::string& caDir);

// The root is out of every store: it need not be kept any more.
void forgetSuperseded(const std::string& caDir, std::string_view fingerprint);

}  // namespace fenra::authority
