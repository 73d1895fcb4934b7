// `cmake --install` of this build into a folder of its own: the launcher's install folder, the
// desktop entry, its icons and the man pages, and the programs run from where they were put.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const std::string& path) { return files::readFile(path).value_or(""); }

// The width and height a PNG file's header states.
std::pair<unsigned, unsigned> pngSize(const std::string& path) {
  const std::string b = read(path);
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new test::TempDir();
    installed = test::runProgram(
        {"cmake", "--install", FENRA_BINARY_DIR, "--prefix", tmp->path() + "/usr"}, {}, 120s);
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  static std::string usr(const std::string& rest) { return tmp->path() + "/usr/" + rest; }

  static test::TempDir* tmp;
  static test::ProgramResult installed;
};
test::TempDir* Install::tmp = nullptr;
test::ProgramResult Install::installed;

TEST_F(Install, LaysOutTheLaunchersFolderAndTheDesktopEntry) {
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const std::string lib = usr("lib/fenra-browser");
  for (const char* program : {"fenra-browser", "fenra-bridge"}) {
    EXPECT_EQ(::access((lib + "/" + program).c_str(), X_OK), 0) << program;
    // The command in bin/ is a link the launcher resolves to find its folder.
    EXPECT_EQ(fs::canonical(usr("bin/") + program), fs::canonical(lib + "/" + program));
  }
  // The browser link is relative (a package may not link inside /usr by absolute path) and
  // leads to the system's Chromium from wherever the tree was installed.
  const fs::path chrome = fs::read_symlink(lib + "/chromium/chrome");
  EXPECT_TRUE(chrome.is_relative()) << chrome;
  EXPECT_EQ((fs::path(lib) / "chromium" / chrome).lexically_normal(),
            fs::path("/usr/lib/chromium/chromium"));
  // The user unit serves the bridge on the fixed address, with the command installed beside it.
  const std::string unit = read(usr("lib/systemd/user/fenra-bridge.service"));
  EXPECT_NE(
      unit.find("\nExecStart=" + usr("bin/fenra-bridge") + " serve --listen 127.0.0.1:47101\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
  const std::string changelog =
      test::runProgram({"gzip", "-dc", usr("share/doc/fenra-browser/changelog.gz")}).output;
  // Its first entry is the version the programs say they are.
  const std::string version = std::string(trimSpace(
      test::runProgram({lib + "/fenra-bridge", "--version"}).output.substr(sizeof "fenra-bridge")));
  EXPECT_TRUE(changelog.starts_with("fenra-browser (" + version + ") unstable;")) << changelog;
  EXPECT_TRUE(files::exists(usr("share/doc/fenra-browser/copyright")));
  EXPECT_TRUE(files::exists(usr("share/metainfo/org.example.fenra_browser.metainfo.xml")));
  EXPECT_EQ(read(lib + "/extension/manifest.json"),
            read(std::string(FENRA_SOURCE_DIR) + "/extension/manifest.json"));

  const std::string desktop = read(usr("share/applications/fenra-browser.desktop"));
  for (const char* line :
       {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Fenra Browser\n",
        "\nExec=fenra-browser\n", "\nIcon=fenra-browser\n", "\nCategories=Network;WebBrowser;\n"}) {
    EXPECT_NE(desktop.find(line), std::string::npos) << line << " in\n" << desktop;
  }
  for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string n = std::to_string(size);
    EXPECT_EQ(pngSize(usr("share/icons/hicolor/" + n + "x" + n + "/apps/fenra-browser.png")),
              std::make_pair(size, size));
  }
  EXPECT_TRUE(files::exists(usr("share/icons/hicolor/scalable/apps/fenra-browser.svg")));
}

// Started from the installed command, the launcher finds the Chromium link and the extension
// in its folder (without a display the browser ends at once, and the launcher says so).
TEST_F(Install, TheInstalledLauncherRunsItsBrowser) {
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  if (!files::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const std::string data = tmp->path() + "/data";
  ASSERT_TRUE(files::makeDirs(data + "/Fenra Browser/core"));
  ASSERT_TRUE(files::writeFile(data + "/Fenra Browser/core/zarn_direct", "1"));
  test::ProcessOptions o;
  o.env = {"LOCALAPPDATA=" + data, "HOME=" + tmp->path(),
           "ZARN_STATE_DIR=", "DISPLAY=", "WAYLAND_DISPLAY="};
  const auto r = test::runProgram({"setsid", "-w", usr("bin/fenra-browser")}, o, 90s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string log = read(data + "/Fenra Browser/bridge.log");
  EXPECT_NE(log.find("bridge up: PAC "), std::string::npos) << log;
  // The browser itself ran (and said why it could not stay): not a missing program.
  EXPECT_EQ(log.find("chromium: start "), std::string::npos) << log;
  EXPECT_NE(log.find("chromium: exit status"), std::string::npos) << log;
  EXPECT_FALSE(read(data + "/Fenra Browser/chromium.log").empty());
  EXPECT_TRUE(files::exists(data + "/Fenra Browser/toolbar-pinned"));
}

// Every option and command a program's --help names is in its man page, and the man page names
// no option the program does not know.
TEST_F(Install, ManPagesSayWhatHelpSays) {
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  struct Page {
    std::string program;
    std::vector<std::vector<std::string>> helpCalls;
    std::vector<std::string> commands;
  };
  const Page pages[] = {
      {"fenra-browser", {{"--help"}}, {}},
      {"fenra-bridge",
       {{"--help"},
        {"lookup", "--help"},
        {"trust", "--help"},
        {"trust", "install", "--help"},
        {"trust", "remove", "--help"},
        {"serve", "--help"}},
       {"lookup", "trust install", "trust remove", "trust export", "serve"}},
  };
  const std::regex option("--[a-z][a-z-]*");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.program);
    std::string man =
        test::runProgram({"gzip", "-dc", usr("share/man/man1/" + page.program + ".1.gz")}).output;
    ASSERT_FALSE(man.empty());
    EXPECT_EQ(man, read(std::string(FENRA_SOURCE_DIR) + "/packaging/man/" + page.program + ".1"));
    man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
    std::set<std::string> inHelp, inMan;
    std::string help;
    for (const auto& args : page.helpCalls) {
      std::vector<std::string> argv{usr("lib/fenra-browser/") + page.program};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = test::runProgram(argv, {}, 30s);
      EXPECT_EQ(r.exitCode, 0) << r.output;
      help += r.output;
    }
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) {
      inHelp.insert(it->str());
    }
    for (std::sregex_iterator it(man.begin(), man.end(), option), end; it != end; ++it) {
      inMan.insert(it->str());
    }
    EXPECT_EQ(inMan, inHelp) << "help:\n" << help;
    // Each command in the synopsis, and each of its words in the help.
    for (const auto& command : page.commands) {
      EXPECT_NE(man.find(".B " + page.program + " " + command + "\n"), std::string::npos)
          << command;
      for (const auto word : splitOn(command, ' ')) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
      }
    }
    for (const char* env : {"ZARN_STATE_DIR"}) EXPECT_NE(man.find(env), std::string::npos);
  }
}

}  // namespace
}  // namespace fenra
