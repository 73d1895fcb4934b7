// `fenra-bridge trust install` and `trust remove` run as programs against an NSS database in a
// home folder of their own, checked with NSS certutil.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "altls/authority/local_ca.hpp"
#include "common/files.hpp"
#include "config/builtin.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

test::ProgramResult bridgeTool(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge");
  return test::runProgram(args, test::ProcessOptions{std::move(env), "", ""});
}

TEST(BridgeTrust, InstallsAndRemovesTheDevicesRoot) {
  test::TempDir home, state;
  const std::vector<std::string> env{"HOME=" + home.path(), "ZARN_STATE_DIR=" + state.path()};
  const std::string db = home.path() + "/.pki/nssdb";

  auto installed = bridgeTool({"trust", "install"}, env);
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_EQ(installed.output, "Chrome/Chromium (NSS): installed the root — done\n");
  // The authority was created in the state folder, as a start of the in-app browser does.
  auto ca = authority::LoadLocalCA(state.path());
  ASSERT_TRUE(ca);
  EXPECT_FALSE(ca->NeedsInstall());
  const std::string label = authority::trustStoreLabel(ca->RootFingerprint());
  auto listed = test::runProgram({"certutil", "-L", "-d", "sql:" + db});
  EXPECT_NE(listed.output.find(label), std::string::npos) << listed.output;

  // A second run keeps the same authority.
  auto again = bridgeTool({"trust", "install"}, env);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(authority::LoadLocalCA(state.path())->RootFingerprint(), ca->RootFingerprint());

  auto removed = bridgeTool({"trust", "remove"}, env);
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output, "Chrome/Chromium (NSS): removed the root — done\n");
  listed = test::runProgram({"certutil", "-L", "-d", "sql:" + db});
  EXPECT_EQ(listed.output.find(label), std::string::npos) << listed.output;
  EXPECT_TRUE(authority::LoadLocalCA(state.path())->NeedsInstall());
}

// The root other programs are given is the state's own: made when there is none (as trust
// install does), the same one afterwards, and the one a folder moved from the cache folder
// brings along.
TEST(BridgeTrust, ExportsTheStatesRoot) {
  test::TempDir home, state;
  auto exported = bridgeTool({"trust", "export"}, {"ZARN_STATE_DIR=" + state.path()});
  ASSERT_EQ(exported.exitCode, 0) << exported.output;
  const auto ca = authority::LoadLocalCA(state.path());
  ASSERT_TRUE(ca);
  EXPECT_EQ(exported.output, ca->RootPEM());
  EXPECT_EQ(exported.output, files::readFile(state.path() + "/altls-ca/root.crt").value());
  EXPECT_EQ(bridgeTool({"trust", "export"}, {"ZARN_STATE_DIR=" + state.path()}).output,
            ca->RootPEM());

  const std::string from = home.path() + "/.cache/Fenra Browser";
  const std::string to = home.path() + "/.local/share/Fenra Browser";
  const auto old = authority::OpenLocalCA(from + "/core", builtin::zoneList());
  ASSERT_TRUE(old);
  const std::vector<std::string> env{"HOME=" + home.path(), "ZARN_STATE_DIR=", "LOCALAPPDATA=",
                                     "XDG_DATA_HOME=", "XDG_CACHE_HOME="};
  exported = bridgeTool({"trust", "export"}, env);
  ASSERT_EQ(exported.exitCode, 0) << exported.output;
  EXPECT_EQ(exported.output, "fenra-bridge: moved " + from + " to " + to +
                                 ", where cache cleaning leaves it alone\n" + (*old)->RootPEM());
  EXPECT_FALSE(files::exists(from));
  EXPECT_EQ(bridgeTool({"trust", "export"}, env).output, (*old)->RootPEM());
}

TEST(BridgeTrust, FailsWhenNoStoreTakesPart) {
  test::TempDir home, state;
  // A home where the NSS folder cannot be made: a file stands in its way.
  std::ofstream(home.path() + "/.pki") << "not a folder";
  auto r =
      bridgeTool({"trust", "install"}, {"HOME=" + home.path(), "ZARN_STATE_DIR=" + state.path()});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.starts_with("Chrome/Chromium (NSS): skipped — could not create "))
      << r.output;

  auto usage = bridgeTool({"trust"}, {"HOME=" + home.path(), "ZARN_STATE_DIR=" + state.path()});
  EXPECT_NE(usage.exitCode, 0);
}

}  // namespace
}  // namespace fenra
