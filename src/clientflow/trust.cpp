/*
 * Words trust-store outcomes for people to read, choosing one of three sentence forms from the
 * flags of a result.
 */
#include "clientflow/trust.hpp"

#include "common/error.hpp"

namespace fenra::clientflow {

std::vector<std::string> formatTrustResults(std::string_view what,
                                            const std::vector<authority::Result>& results) {
  std::vector<std::string> lines;
  lines.reserve(results.size());
  for (const auto& r : results) {
    // Done is tested before Skipped, so a result with both set reads as done, and one with neither
    // reads as failed.
    if (r.Done) {
      lines.push_back(r.Detail.empty() ? format("%s: %s — done", r.Store, what)
                                       : format("%s: %s — done; %s", r.Store, what, r.Detail));
    } else if (r.Skipped) {
      lines.push_back(format("%s: skipped — %s", r.Store, r.Detail));
    } else {
      lines.push_back(format("%s: FAILED — %s", r.Store, r.Detail));
    }
  }
  return lines;
}

}  // namespace fenra::clientflow
