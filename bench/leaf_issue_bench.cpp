// Leaf issuance: one fresh P-256 key and one ECDSA-SHA256 signature per leaf, plus building and
// encoding the certificate. The reference is the bare cryptography (key generation and one
// signature over 32 bytes), which no leaf can beat; the ratio shows what the certificate work
// costs on top.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include "altls/authority/local_ca.hpp"

namespace {

using fenra::authority::LocalCA;

std::shared_ptr<LocalCA> benchCA() {
  static std::shared_ptr<LocalCA> ca = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto opened = fenra::authority::OpenLocalCA(tmpl, {"alpha"});
    if (!opened) std::abort();
    std::filesystem::remove_all(tmpl);  // the keys stay in memory
    return *opened;
  }();
  return ca;
}

void BM_IssueLeaf(benchmark::State& state) {
  const auto ca = benchCA();
  for (auto _ : state) {
    auto leaf = ca->IssueNoted("shop.alpha", {"checked against the chain", {"bench"}});
    if (!leaf) state.SkipWithError(leaf.error().message().c_str());
    benchmark::DoNotOptimize(leaf);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueLeaf)->Threads(1)->Threads(2)->UseRealTime();

void BM_ReferenceKeygenAndSign(benchmark::State& state) {
  const unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t len = sizeof sig;
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig, &len, digest, 32) != 1) {
      state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceKeygenAndSign)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
