// The lines through which trust-store outcomes are reported to the user and the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/trust_store.hpp"

namespace fenra::clientflow {

// One line per result, in order: "store: what — done" (followed by "; detail" when a done
// result carries one), "store: skipped — detail" or "store: FAILED — detail".
std::vector<std::string> formatTrustResults(std::string_view what,
                                            const std::vector<authority::Result>& results);

}  // namespace fenra::clientflow
