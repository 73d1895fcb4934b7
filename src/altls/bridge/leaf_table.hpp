// The leaves the TLS front issued, kept per name so that a browser's next connections (it opens
// several at once) are handshaken without a new lookup and a new signature.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "altls/authority/local_ca.hpp"
#include "common/clock.hpp"

namespace fenra::bridge {

struct CachedLeaf {
  std::shared_ptr<const authority::ServerCert> cert;
  Instant until;
  bool verified = false;  // its note says the site matched its pins (or is a local page)
};

// Safe to use from any thread.
class LeafTable {
 public:
  static constexpr std::size_t maxLeaves = 512;

  // The name's leaf while it is still to be used at `now`.
  std::optional<CachedLeaf> find(const std::string& host, Instant now) const;
  // Keeps a leaf issued at `now`: a definitive one (its note says the site was checked, or is a
  // page of this computer) for an hour, and never into the last hour of its validity; any other
  // for a minute, so that a site that could not be checked is tried again soon. At the bound the
  // table starts again empty.
  void keep(const std::string& host, std::shared_ptr<const authority::ServerCert> cert,
            bool definitive, Instant now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, CachedLeaf> leaves_;
};

}  // namespace fenra::bridge
