// `fenra-bridge trust install --system` and `trust remove --system` through the system's own
// tool (update-ca-certificates), in a private mount namespace whose certificate folders are
// folders of the test's: curl reaches a site through `fenra-bridge serve` with no root of its
// own, and OpenSSL (curl) and GnuTLS (gnutls-cli) clients trusting the system store refuse a
// leaf under the device's authority for a name outside the zones while taking one inside them.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "altls/authority/local_ca.hpp"
#include "altls/authority/superseded_roots.hpp"
#include "altls/authority/x509.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/nginx.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x509_forge.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bridgeExe = std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge";
const std::string anchorDir = "/usr/local/share/ca-certificates";
const std::string certsDir = "/etc/ssl/certs";

std::string missingPeer() {
  if (::geteuid() != 0) return "needs root for its mount namespace";
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/update-ca-certificates",
                           "/usr/bin/gnutls-cli", "/usr/bin/curl", "/usr/bin/wget"}) {
    if (!files::exists(tool)) return std::string(tool) + " is not installed";
  }
  if (!fs::is_directory(anchorDir)) return anchorDir + " does not exist";
  return {};
}

// The system's two certificate folders as folders of the test's, seen only by the programs run
// through it, each in a mount namespace of its own.
struct PrivateCerts {
  test::TempDir tmp;
  std::string anchors = tmp.path() + "/anchors";
  std::string certs = tmp.path() + "/certs";
  PrivateCerts() {
    fs::create_directories(anchors);
    // update-ca-certificates rebuilds the bundle from the system's roots and links: a copy of
    // what is there, so that its links and its hooks' files stay as the system has them.
    fs::copy(certsDir, certs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  test::ProgramResult run(const std::vector<std::string>& argv, std::vector<std::string> env) {
    std::vector<std::string> all{"unshare",
                                 "--mount",
                                 "--propagation",
                                 "private",
                                 "sh",
                                 "-c",
                                 "mount --bind \"$1\" \"$2\" && mount --bind \"$3\" \"$4\" && "
                                 "shift 4 && exec \"$@\"",
                                 "sh",
                                 anchors,
                                 anchorDir,
                                 certs,
                                 certsDir};
    all.insert(all.end(), argv.begin(), argv.end());
    return test::runProgram(all, {std::move(env), "", ""}, 120s);
  }
};

// nginx on 127.0.0.1:port presenting, for each name, a leaf of that name issued by the device's
// intermediate behind the authority's back (the authority itself issues zone names only).
struct ForgedSites {
  test::TempDir dir;
  int port = test::freeLoopbackPort();
  std::unique_ptr<test::ChildProcess> nginx;

  ForgedSites(const std::string& caDir, const std::vector<std::string>& names) {
    const auto interPem = files::readFile(caDir + "/intermediate.crt").value();
    const auto interKey = test::keyFromPEM(files::readFile(caDir + "/intermediate.key").value());
    BIO* bio = BIO_new_mem_buf(interPem.data(), static_cast<int>(interPem.size()));
    test::CertPtr inter(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    std::string conf = test::nginxConfHead(dir.path(), 64);
    for (const auto& name : names) {
      auto key = test::newKey();
      auto leaf = test::makeCert(test::CertSpec::leaf(name, "DNS:" + name), key.get(), inter.get(),
                                 interKey.get());
      const std::string base = dir.path() + "/" + name;
      EXPECT_TRUE(files::writeFile(base + ".crt", test::certPEM(leaf.get()) + interPem));
      EXPECT_TRUE(files::writeFile(base + ".key", test::keyPEM(key.get())));
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
              "    server_name " + name + ";\n    ssl_certificate " + base +
              ".crt;\n    ssl_certificate_key " + base +
              ".key;\n    location / { return 200 \"forged " + name + "\\n\"; }\n  }\n";
    }
    EXPECT_TRUE(files::writeFile(dir.path() + "/nginx.conf", conf + "}\n"));
    std::string why;
    nginx = test::startNginx(
        dir.path(), [this](test::ChildProcess&) { return test::portOpen(port); }, why);
    EXPECT_TRUE(nginx) << why;
  }
  ~ForgedSites() {
    if (nginx) nginx->stop();
  }
};

TEST(SystemTrust, CurlAndGnutlsTrustTheRootForTheZonesOnly) {
  if (const std::string why = missingPeer(); !why.empty()) GTEST_SKIP() << why;
  test::Devnet net(3);
  test::OriginSite shop("shop.zarn");
  shop.put("index.html", "hello from the shop\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  PrivateCerts system;
  test::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  ASSERT_TRUE(files::makeDirs(state));
  ASSERT_TRUE(files::writeFile(state + "/zarn_direct", "1"));
  std::string urls;
  for (const auto& u : net.rpcUrls()) urls += (urls.empty() ? "" : ",") + u;
  const std::vector<std::string> env{"ZARN_STATE_DIR=" + state, "ZARN_CHAIN_RPC_URLS=" + urls,
                                     "ZARN_CHAIN_ZONE_REGISTRY=" + net.registry()};

  auto r = system.run({bridgeExe, "trust", "install", "--system"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("System trust store: installed the root — done\n"), std::string::npos)
      << r.output;
  const auto ca = authority::LoadLocalCA(state);
  ASSERT_TRUE(ca);
  const std::string file = "zarn-local-root-" + ca->RootFingerprint().substr(0, 12) + ".crt";
  EXPECT_EQ(files::readFile(system.anchors + "/" + file).value_or(""), ca->RootPEM());
  EXPECT_EQ(fs::status(system.anchors + "/" + file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_NE(files::readFile(system.certs + "/ca-certificates.crt").value().find(ca->RootPEM()),
            std::string::npos);
  // The system's tool rights only: the installed marker is the user's stores' own.
  EXPECT_TRUE(ca->NeedsInstall());

  // Roots this authority replaced: one the system's store holds goes out before the current one
  // goes in again, one it does not hold is not mentioned, and both stay kept for the user's own
  // stores.
  std::vector<authority::Superseded> replaced;
  for (int i = 0; i < 2; ++i) {
    auto key = test::newKey();
    auto cert = test::makeCert(test::CertSpec::authority("zarn local root"), key.get());
    replaced.push_back(
        {authority::fingerprint(cert.get()), "zarn local root", test::certPEM(cert.get())});
    ASSERT_TRUE(authority::keepSuperseded(state + "/altls-ca", replaced.back()));
  }
  const std::string held = "zarn-local-root-" + replaced[0].Fingerprint.substr(0, 12) + ".crt";
  ASSERT_TRUE(files::writeFile(system.anchors + "/" + held, replaced[0].PEM));
  r = system.run({bridgeExe, "trust", "install", "--system"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "System trust store: removed the replaced root " +
                          replaced[0].Fingerprint.substr(0, 12) +
                          " — done\nSystem trust store: installed the root — done\n");
  EXPECT_FALSE(files::exists(system.anchors + "/" + held));
  EXPECT_EQ(test::listDir(system.anchors), std::vector<std::string>{file});
  EXPECT_EQ(authority::supersededRoots(state + "/altls-ca").size(), 2u);

  const std::string proxy = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  test::ProcessOptions o{env, tmp.path() + "/serve.out", ""};
  test::ChildProcess serve({bridgeExe, "serve", "--listen", proxy}, o);
  for (int i = 0; i < 200 && serve.output().find("SPKI list: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(serve.output().find("HTTP proxy: " + proxy), std::string::npos) << serve.output();
  // curl (OpenSSL) and wget (GnuTLS, as Debian builds it) with the system's roots and nothing
  // of their own.
  const std::vector<std::string> viaBridge{
      "curl", "-sS", "--max-time", "30", "-x", "http://" + proxy, "https://shop.zarn/"};
  r = system.run(viaBridge, {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "hello from the shop\n");
  r = system.run({"wget", "-q", "-O", "-", "--timeout=30", "--tries=1", "https://shop.zarn/"},
                 {"https_proxy=http://" + proxy});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "hello from the shop\n");

  // Under the same root, a leaf for a name of the zones is taken and one for any other name is
  // refused, by OpenSSL and by GnuTLS alike: the root's name constraints hold for every program
  // that takes the system's roots.
  ForgedSites forged(state + "/altls-ca", {"forged.zarn", "example.com"});
  ASSERT_TRUE(forged.nginx);
  const std::string port = std::to_string(forged.port);
  auto curl = [&](const std::string& name) {
    return system.run({"curl", "-sS", "--max-time", "20", "--noproxy", "*", "--resolve",
                       name + ":" + port + ":127.0.0.1", "https://" + name + ":" + port + "/"},
                      {});
  };
  auto gnutls = [&](const std::string& name) {
    return system.run({"sh", "-c",
                       "gnutls-cli --port \"$1\" --sni-hostname \"$2\" --verify-hostname \"$2\" "
                       "127.0.0.1 </dev/null",
                       "sh", port, name},
                      {});
  };
  r = curl("forged.zarn");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "forged forged.zarn\n");
  r = curl("example.com");
  EXPECT_EQ(r.exitCode, 60) << r.output;
  EXPECT_NE(r.output.find("permitted subtree violation"), std::string::npos) << r.output;
  r = gnutls("forged.zarn");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("The certificate is trusted."), std::string::npos) << r.output;
  r = gnutls("example.com");
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("The certificate is NOT trusted"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("violates the signer's constraints"), std::string::npos) << r.output;

  // Removed: out of the folder and the bundle, and curl through the bridge is refused again.
  r = system.run({bridgeExe, "trust", "remove", "--system"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("System trust store: removed the root — done\n"), std::string::npos)
      << r.output;
  EXPECT_FALSE(files::exists(system.anchors + "/" + file));
  EXPECT_EQ(files::readFile(system.certs + "/ca-certificates.crt").value().find(ca->RootPEM()),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(system.anchors));
  for (const auto& e : fs::directory_iterator(system.certs)) {
    EXPECT_TRUE(fs::exists(e.path())) << "dangling link " << e.path();
  }
  r = system.run(viaBridge, {});
  EXPECT_EQ(r.exitCode, 60) << r.output;
  serve.stop();
}

// Without root's rights nothing is run: the line names the command that has them, with the
// state folder, since sudo gives root a home of its own.
TEST(SystemTrust, WithoutRootSaysWhatToRun) {
  if (::geteuid() != 0 || !files::exists("/usr/sbin/update-ca-certificates") ||
      !fs::is_directory(anchorDir)) {
    GTEST_SKIP() << "needs root to run as another user, and update-ca-certificates";
  }
  test::TempDir tmp;
  const std::string state = tmp.path() + "/my state";
  fs::permissions(tmp.path(), fs::perms::all);
  for (const char* op : {"install", "remove"}) {
    SCOPED_TRACE(op);
    const auto r =
        test::runProgram({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          bridgeExe, "trust", op, "--system"},
                         {{"ZARN_STATE_DIR=" + state, "HOME=" + tmp.path()}, "", ""}, 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output,
              "System trust store: skipped — changing the system's trust store needs "
              "root's rights; run: sudo env ZARN_STATE_DIR='" +
                  state + "' " + bridgeExe + " trust " + op + " --system\n");
  }
}

}  // namespace
}  // namespace fenra
