/*
 * Checks that formatTrustResults turns each result into one line, in the order given, and uses the
 * caller's action text only for stores where it was done.
 */
#include "clientflow/trust.hpp"

#include <gtest/gtest.h>

namespace fenra::clientflow {
namespace {

TEST(FormatTrustResults, OneLinePerResultInOrder) {
  // The flags are done, then skipped; neither means FAILED, and done wins over both. A note
  // follows a done line after a semicolon.
  const std::vector<authority::Result> results = {
      {"Windows (current user)", true, false, ""},
      {"Firefox (abc.default)", false, true, "certutil is not installed"},
      {"Chrome/Chromium (NSS)", false, false, "certutil: exit status 255"},
      {"both", true, true, "done wins over skipped"},
      {"Firefox (running)", true, false, "Firefox trusts it until it restarts"},
  };
  EXPECT_EQ(formatTrustResults("installed the root", results),
            (std::vector<std::string>{
                "Windows (current user): installed the root — done",
                "Firefox (abc.default): skipped — certutil is not installed",
                "Chrome/Chromium (NSS): FAILED — certutil: exit status 255",
                "both: installed the root — done; done wins over skipped",
                "Firefox (running): installed the root — done; Firefox trusts it until it "
                "restarts",
            }));
  EXPECT_TRUE(formatTrustResults("removed the root", {}).empty());
}

}  // namespace
}  // namespace fenra::clientflow
