/*
 * Tests how a root certificate goes into and out of the Linux system trust store, which has two
 * ways: a file in an anchors folder followed by update-ca-certificates, or p11-kit's trust
 * command. The tools found on PATH decide the way, so each test builds a PATH holding just the
 * tools it wants. A recording function stands in for running commands and reads the certificate
 * file at the moment of the call, which shows the order of file changes and commands.
 */
#include "altls/authority/system_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x509_forge.hpp"

namespace fenra::authority {
namespace {

namespace fs = std::filesystem;

// A search path holding only the named (empty, runnable) programs: which of the system's tools
// is there decides the way the store goes.
struct ToolsOnPath {
  // The folder is declared before the variable because path is initialised from bin.path().
  // Destruction runs in reverse, so PATH is restored before the folder goes.
  test::TempDir bin;
  test::ScopedEnv path;
  explicit ToolsOnPath(const std::vector<std::string>& tools) : path("PATH", bin.path()) {
    for (const auto& t : tools) {
      const std::string p = bin.path() + "/" + t;
      EXPECT_TRUE(files::writeFile(p, "#!/bin/sh\n"));
      // The programs must be executable to be found as tools; their content does not matter, since
      // the recorder answers instead of them.
      fs::permissions(p, fs::perms::owner_all);
    }
  }
};

struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string fileAtRun;  // the certificate file the command was given, as it was then
};

std::string pemOf(X509* cert) { return test::certPEM(cert); }

TEST(SystemStore, TheDebianWayKeepsNoRootTheBundleLacks) {
  // Both tools are present here, and the calls below show that update-ca-certificates is preferred
  // over trust.
  ToolsOnPath tools({"update-ca-certificates", "trust"});
  test::TempDir anchors;
  auto key = test::newKey();
  auto root = test::makeCert(test::CertSpec::authority("zarn local root"), key.get());
  const std::string pem = pemOf(root.get());
  const std::string label = "zarn local root 0123456789ab";
  std::vector<Call> calls;
  bool toolFails = false;
  SystemStore store(
      [&](const Context&, const std::string& name, const std::vector<std::string>& args) {
        // The file name comes from the label, with its spaces turned into hyphens and .crt added.
        const std::string file = anchors.path() + "/zarn-local-root-0123456789ab.crt";
        calls.push_back({name, args, files::readFile(file).value_or("<missing>")});
        return toolFails ? RunOutput{"", Error("update-ca-certificates: exit status 1: no")}
                         : RunOutput{};
      },
      "sudo ...", anchors.path());
  EXPECT_EQ(store.anchorFile(label), anchors.path() + "/zarn-local-root-0123456789ab.crt");

  // An empty list means the folder was read and holds none of our roots; a store that cannot be
  // listed returns nullopt instead.
  EXPECT_EQ(store.OurLabels(Context::background()), std::vector<std::string>{});
  ASSERT_TRUE(files::writeFile(anchors.path() + "/someone-elses.crt", "not ours"));
  ASSERT_TRUE(store.Install(Context::background(), pem, label));
  EXPECT_EQ(store.OurLabels(Context::background()), std::vector<std::string>{label});
  // The foreign file has shown that it is not taken for ours; it goes now so that the last check
  // can demand an empty folder.
  ASSERT_TRUE(files::removeFile(anchors.path() + "/someone-elses.crt"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "update-ca-certificates");
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].fileAtRun, pem);
  ASSERT_TRUE(store.Remove(Context::background(), root.get(), label));
  ASSERT_EQ(calls.size(), 2u);
  // The file is deleted before the tool runs, hence "<missing>" at the call, and --fresh makes the
  // tool rebuild its links instead of only adding new ones.
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"--fresh"});
  EXPECT_EQ(calls[1].fileAtRun, "<missing>");
  // A root that was never put there: nothing to run.
  ASSERT_TRUE(store.Remove(Context::background(), root.get(), label));
  EXPECT_EQ(calls.size(), 2u);

  // When the tool fails, the file does not stay behind to be taken in by its next run.
  toolFails = true;
  const auto st = store.Install(Context::background(), pem, label);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update-ca-certificates: exit status 1: no");
  EXPECT_TRUE(fs::is_empty(anchors.path()));
}

TEST(SystemStore, P11KitTrustWhereThereIsNoUpdateCaCertificates) {
  ToolsOnPath tools({"trust"});
  auto key = test::newKey();
  auto root = test::makeCert(test::CertSpec::authority("zarn local root"), key.get());
  const std::string pem = pemOf(root.get());
  std::vector<Call> calls;
  SystemStore store(
      [&](const Context&, const std::string& name, const std::vector<std::string>& args) {
        // The certificate's path is the last argument for adding and removing alike, so the
        // recorder reads args.back().
        calls.push_back({name, args, files::readFile(args.back()).value_or("<missing>")});
        return RunOutput{};
      },
      "sudo fenra-bridge trust install --system");
  const Availability av = store.Available(Context::background());
  // Without root's rights the store is unavailable and the reason carries the command given to the
  // constructor, so the expectation depends on who runs the tests.
  if (::geteuid() == 0) {
    EXPECT_TRUE(av.ok) << av.reason;
  } else {
    EXPECT_EQ(av.reason,
              "changing the system's trust store needs root's rights; run: sudo fenra-bridge "
              "trust install --system");
  }
  // That store cannot be listed: every root is asked for.
  EXPECT_EQ(store.OurLabels(Context::background()), std::nullopt);
  ASSERT_TRUE(store.Install(Context::background(), pem, "zarn local root 0123456789ab"));
  ASSERT_TRUE(store.Remove(Context::background(), root.get(), "zarn local root 0123456789ab"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "trust");
  EXPECT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{calls[0].args[0], calls[0].args[1]}),
            (std::vector<std::string>{"anchor", "--store"}));
  EXPECT_EQ(calls[1].args[1], "--remove");
  for (const auto& c : calls) {
    EXPECT_EQ(c.fileAtRun, pem);
    EXPECT_FALSE(files::exists(c.args.back())) << "the temporary file stayed";
  }

  // The same store now answers differently, so tools are looked up at each call, not once at
  // construction.
  ToolsOnPath none({});
  EXPECT_FALSE(store.Available(Context::background()).ok);
  // 48 is the length of the expected opening; the rest of the advice is left unchecked.
  EXPECT_EQ(store.Available(Context::background()).reason.substr(0, 48),
            "neither update-ca-certificates (Debian, Ubuntu: ");
}

}  // namespace
}  // namespace fenra::authority
