/*
 * Keeps issued leaves by host name under one mutex, each with the time its use ends. An expired
 * entry is not removed by a lookup: it stays until keep replaces it or empties the table.
 */
#include "altls/bridge/leaf_table.hpp"

#include <openssl/x509.h>

#include <chrono>
#include <ctime>

namespace fenra::bridge {

using namespace std::chrono_literals;

namespace {

std::optional<Instant> notAfter(const X509* cert) {
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::optional<CachedLeaf> LeafTable::find(const std::string& host, Instant now) const {
  std::lock_guard lock(mu_);
  auto it = leaves_.find(host);
  if (it == leaves_.end() || !(now < it->second.until)) return std::nullopt;
  return it->second;
}

void LeafTable::keep(const std::string& host, std::shared_ptr<const authority::ServerCert> cert,
                     bool definitive, Instant now) {
  Instant until = now + 1min;
  if (definitive) {
    until = now + 1h;
    // At 12:00, a leaf ending at 12:30 gets 11:30, so find never returns it. An unreadable end
    // leaves the full hour.
    if (auto end = notAfter(cert->leaf.get()); end && *end - 1h < until) until = *end - 1h;
  }
  std::lock_guard lock(mu_);
  if (leaves_.size() >= maxLeaves) leaves_.clear();
  // Copies that find handed out share the certificate and outlive this replacement.
  leaves_.insert_or_assign(host, CachedLeaf{std::move(cert), until, definitive});
}

std::size_t LeafTable::size() const {
  std::lock_guard lock(mu_);
  return leaves_.size();
}

}  // namespace fenra::bridge
