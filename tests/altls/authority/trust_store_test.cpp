/*
 * Tests the trust stores of Windows, macOS, NSS and Firefox without running any real tool: a
 * recorder takes each command, keeps its arguments and returns a scripted answer. The fixture
 * points the environment at temporary folders, so the search for programs, home folders and
 * Firefox profiles sees what a test has put there. The tests go from collecting the stores for a
 * platform, through adding and removing a root in them, to the replacement of an old authority's
 * root by a new one and the mark that records it.
 */
#include "altls/authority/trust_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra::authority {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Sets an environment variable for one test and puts the old value back.
struct Call {
  std::string line;  // program and arguments joined by spaces
  // Joining loses the borders between arguments, so a label with spaces can be checked as one
  // argument here but not in the line.
  std::vector<std::string> args;
  std::string fileAtRun;  // the content of the temporary certificate while the command ran
};

// Records every command and answers from a script: a function of the command line.
struct Recorder {
  std::vector<Call> calls;
  // Unless a test sets its own script, each command succeeds and prints nothing.
  std::function<RunOutput(const std::string& line)> answer = [](const std::string&) {
    return RunOutput{};
  };

  Runner runner() {
    // The function keeps a pointer to this recorder, which must stay in place and outlive the
    // stores using it. The script is looked up at each call, so a test can change answer after its
    // stores are built.
    return [this](const Context&, const std::string& name, const std::vector<std::string>& args) {
      Call c{name, args, ""};
      for (const auto& a : args) {
        c.line += " " + a;
        // The file has to be read during the call, because the store deletes it once the command
        // is over. Arguments are recognised by the name part that tempCert gives its files.
        if (a.find("zarn-root-") != std::string::npos) {
          c.fileAtRun = files::readFile(a).value_or("<missing>");
        }
      }
      // Recorded before the script answers, so failing commands are in the list as well.
      calls.push_back(c);
      return answer(c.line);
    };
  }
};

RunOutput failing(const std::string& text) { return RunOutput{"", Error(text)}; }

class TrustStoreTest : public ::testing::Test {
 protected:
  // These initialisers call bin() and home(), which use tmp, so tmp has to stay declared before
  // the variables. APPDATA and XDG_CONFIG_HOME are given no value, so that profiles belonging to
  // the person running the tests do not turn up in the results.
  TrustStoreTest()
      : path_("PATH", bin().c_str()),
        home_("HOME", home().c_str()),
        appdata_("APPDATA", nullptr),
        xdgConfig_("XDG_CONFIG_HOME", nullptr),
        tmpdir_("TMPDIR", tmp.path().c_str()) {}

  // Programs the stores look for; never run (the recorder stands in for them).
  void provide(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
      const std::string p = files::join(bin(), t);
      // Should such a program ever be run by mistake, its status 99 makes that visible as a
      // failure.
      ASSERT_TRUE(files::writeFile(p, "#!/bin/sh\nexit 99\n"));
      ::chmod(p.c_str(), 0755);
    }
  }
  std::string bin() {
    const std::string p = files::join(tmp.path(), "bin");
    (void)files::makeDirs(p);
    return p;
  }
  std::string home() {
    const std::string p = files::join(tmp.path(), "home");
    (void)files::makeDirs(p);
    return p;
  }
  // An empty cert9.db is enough to make a folder pass for a profile Firefox has opened; with
  // withDB false it stands for one that was never opened.
  void profile(const std::string& root, const std::string& name, bool withDB = true) {
    const std::string p = files::join(root, name);
    ASSERT_TRUE(files::makeDirs(p));
    if (withDB) {
      ASSERT_TRUE(files::writeFile(files::join(p, "cert9.db"), ""));
    }
  }
  std::vector<std::string> names(const Stores& stores) {
    std::vector<std::string> out;
    for (const auto& s : stores) out.push_back(s->Name());
    return out;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : rec.calls) out.push_back(c.line);
    return out;
  }
  std::vector<std::string> tempFilesLeft() {
    std::vector<std::string> out;
    for (const auto& n : test::listDir(tmp.path())) {
      // The prefix covers both the certificate files (zarn-root-) and the folder for exported
      // macOS trust settings (zarn-trust).
      if (n.starts_with("zarn-")) out.push_back(n);
    }
    return out;
  }

  test::TempDir tmp;
  // The authority that supplies the test root lives in its own folder, so its state files do not
  // mix with the temporary files looked for in tmp.
  test::TempDir otherCA;
  Recorder rec;
  Context ctx;
  test::ScopedEnv path_, home_, appdata_, xdgConfig_, tmpdir_;
};

std::string testRootPEM(const std::string& stateDir) {
  auto ca = OpenLocalCA(stateDir, {"alpha"});
  EXPECT_TRUE(ca);
  // On failure the caller gets an empty string instead of a dereferenced error, and the test is
  // already marked as failed.
  return ca ? (*ca)->RootPEM() : "";
}

TEST_F(TrustStoreTest, WindowsInstallRunsOneCommandOnATemporaryFile) {
  provide({"certutil"});
  const std::string pem = testRootPEM(otherCA.path());
  const auto stores = storesFor("windows", rec.runner());
  ASSERT_THAT(names(stores), ElementsAre("Windows (current user)"));
  const auto results = InstallRoot(ctx, stores, pem, "zarn local root 0123456789ab");
  EXPECT_THAT(results, ElementsAre(Result{"Windows (current user)", true, false, ""}));
  ASSERT_EQ(rec.calls.size(), 1u);
  const auto& args = rec.calls[0].args;
  ASSERT_EQ(args.size(), 4u);
  // The first three arguments are fixed, while the last is a random file name and is matched by
  // pattern.
  EXPECT_THAT(std::vector(args.begin(), args.begin() + 3),
              ElementsAre("-user", "-addstore", "Root"));
  EXPECT_THAT(args[3], MatchesRegex(tmp.path() + "/zarn-root-.*\\.crt"));
  EXPECT_EQ(rec.calls[0].fileAtRun, pem);
  // The recorder saw the full certificate in this file during the call; afterwards the file must
  // be gone.
  EXPECT_FALSE(files::exists(args[3]));
  EXPECT_THAT(tempFilesLeft(), IsEmpty());
}

TEST_F(TrustStoreTest, WindowsAndMacRemoveByThumbprint) {
  provide({"certutil", "security"});
  const std::string pem = testRootPEM(otherCA.path());
  auto cert = parseCertPEM(pem);
  ASSERT_TRUE(cert);
  // The thumbprint is the SHA-1 of the certificate's DER form: 20 bytes, so 40 upper-case hex
  // digits. Both systems delete by it, which is why "label" does not appear in the commands below
  // and no temporary file is needed.
  const std::string thumb = hexUpper(sha1(certDER(cert->get()).value()));
  ASSERT_THAT(thumb, MatchesRegex("[0-9A-F]{40}"));
  RemoveRoot(ctx, storesFor("windows", rec.runner()), pem, "label");
  RemoveRoot(ctx, storesFor("darwin", rec.runner()), pem, "label");
  EXPECT_THAT(lines(), ElementsAre("certutil -user -delstore Root " + thumb,
                                   "security delete-certificate -Z " + thumb + " " + home() +
                                       "/Library/Keychains/login.keychain-db"));
}

TEST_F(TrustStoreTest, StoresPerPlatformWithFirefoxProfiles) {
  provide({"certutil", "security"});
  const std::string appRoot = files::join(tmp.path(), "appdata/Mozilla/Firefox/Profiles");
  // Created out of order, so that the sorted result below is not an accident of creation. The
  // folder without a database and the plain file must both be left out.
  profile(appRoot, "b.default");
  profile(appRoot, "a.dev");
  profile(appRoot, "nocert", false);
  ASSERT_TRUE(files::writeFile(files::join(appRoot, "c.file"), ""));
  const std::string linuxRoot = files::join(home(), ".mozilla/firefox");
  profile(linuxRoot, "x.default-release");
  test::ScopedEnv appdata("APPDATA", files::join(tmp.path(), "appdata").c_str());

  // The search takes no platform: it reads the folders under APPDATA and under the home folder
  // alike. That is why the same three profiles follow the system's own store on Windows, macOS and
  // Linux below.
  EXPECT_THAT(firefoxProfiles(), ElementsAre(appRoot + "/a.dev", appRoot + "/b.default",
                                             linuxRoot + "/x.default-release"));
  const std::vector<std::string> firefox = {"Firefox (a.dev)", "Firefox (b.default)",
                                            "Firefox (x.default-release)"};
  auto with = [&](std::string first) {
    std::vector<std::string> v = {first};
    v.insert(v.end(), firefox.begin(), firefox.end());
    return v;
  };
  EXPECT_EQ(names(storesFor("windows", rec.runner())), with("Windows (current user)"));
  EXPECT_EQ(names(storesFor("darwin", rec.runner())), with("macOS login keychain"));
  EXPECT_EQ(names(storesFor("linux", rec.runner())), with("Chrome/Chromium (NSS)"));
  // FreeBSD gets the same stores as Linux, while Android gets none, and then installing and
  // removing return empty lists.
  EXPECT_EQ(names(storesFor("freebsd", rec.runner())), with("Chrome/Chromium (NSS)"));
  EXPECT_THAT(storesFor("android", rec.runner()), IsEmpty());
  EXPECT_THAT(InstallRoot(ctx, storesFor("android", rec.runner()), "x", "l"), IsEmpty());
  // A real certificate is needed here, because RemoveRoot answers text that is not PEM with a
  // result of its own, even before any store is used.
  EXPECT_THAT(RemoveRoot(ctx, storesFor("android", rec.runner()), testRootPEM(otherCA.path()), "l"),
              IsEmpty());

  // The Chrome store's folder is made on first use; profile folders never are.
  const auto linux = storesFor("linux", rec.runner());
  const std::string nssdb = home() + "/.pki/nssdb";
  EXPECT_FALSE(files::exists(nssdb));
  EXPECT_TRUE(linux[0]->Available(ctx).ok);
  struct stat st {};
  ASSERT_EQ(::stat(nssdb.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: the owner alone may enter the new
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking for availability looks for the tool and makes the folder, but runs no command.
  EXPECT_TRUE(rec.calls.empty());
}

// Firefox has kept its profiles in several places over the years; profiles.ini names the ones
// it made, also those it has not opened yet (no certificate database) and those elsewhere.
TEST_F(TrustStoreTest, FirefoxProfilesWhereverFirefoxKeepsThem) {
  provide({"certutil"});
  const std::string xdg = files::join(tmp.path(), "xdg");
  const std::string xdgRoot = files::join(xdg, "mozilla/firefox");
  const std::string configRoot = files::join(home(), ".config/mozilla/firefox");
  const std::string oldRoot = files::join(home(), ".mozilla/firefox");
  const std::string elsewhere = files::join(tmp.path(), "elsewhere");
  test::ScopedEnv xdgConfig("XDG_CONFIG_HOME", xdg.c_str());

  // Only profiles Firefox has never opened: one line says what to do, no store is tried.
  profile(configRoot, "new.default-esr", false);
  profile(configRoot, "Crash Reports", false);  // not a profile: profiles.ini does not name it
  // With IsRelative=1 the path counts from the folder of profiles.ini, so the profile is
  // configRoot/new.default-esr.
  ASSERT_TRUE(files::writeFile(files::join(configRoot, "profiles.ini"),
                               "[Profile0]\nName=default-esr\nIsRelative=1\n"
                               "Path=new.default-esr\nDefault=1\n\n[General]\nVersion=2\n"));
  EXPECT_THAT(findFirefoxProfiles().usable, IsEmpty());
  EXPECT_THAT(findFirefoxProfiles().unopened, ElementsAre(configRoot + "/new.default-esr"));
  const std::string pem = testRootPEM(otherCA.path());
  const std::string startOnce =
      "Firefox has a profile it has not opened yet, so it has no certificate database to add the "
      "root to: start Firefox once, then run this command again";
  // The hint is a result of its own, marked skipped rather than failed, and is listed under plain
  // "Firefox" since no profile was tried.
  EXPECT_THAT(InstallRoot(ctx, storesFor("linux", rec.runner()), pem, "l"),
              ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""},
                          Result{"Firefox", false, true, startOnce}));
  // There is nothing such a profile could hold, so a removal leaves it out.
  EXPECT_THAT(RemoveRoot(ctx, storesFor("linux", rec.runner()), pem, "l"),
              ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""}));

  // Once one profile can take the root, the stores are the usable profiles of every root, in
  // path order, and the unopened ones say nothing.
  profile(xdgRoot, "x.default");
  profile(oldRoot, "o.default-release");
  profile(elsewhere, "abs");
  // This file varies the format: CRLF endings, sections out of order, an absolute path with
  // IsRelative=0, and a section without IsRelative whose path is taken as relative.
  ASSERT_TRUE(files::writeFile(files::join(oldRoot, "profiles.ini"),
                               "[Profile1]\r\nIsRelative=0\r\nPath=" + elsewhere +
                                   "/abs\r\n[Profile0]\r\nPath=o.default-release\r\n"));
  const std::vector<std::string> usable = {configRoot + "/new.default-esr", elsewhere + "/abs",
                                           oldRoot + "/o.default-release", xdgRoot + "/x.default"};
  // A database turns the unopened profile into a usable one for this check. Removing it again
  // lowers the list from four profiles to three.
  ASSERT_TRUE(files::writeFile(files::join(configRoot, "new.default-esr/cert9.db"), ""));
  std::vector<std::string> sorted = usable;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(firefoxProfiles(), sorted);
  ASSERT_TRUE(files::removeFile(files::join(configRoot, "new.default-esr/cert9.db")));
  std::vector<std::string> opened = {elsewhere + "/abs", oldRoot + "/o.default-release",
                                     xdgRoot + "/x.default"};
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(firefoxProfiles(), opened);
  std::vector<std::string> want = {"Chrome/Chromium (NSS)"};
  for (const auto& p : opened) {
    // A store is named after the last part of the profile's path: elsewhere/abs becomes "Firefox
    // (abs)".
    want.push_back("Firefox (" + std::filesystem::path(p).filename().string() + ")");
  }
  EXPECT_EQ(names(storesFor("linux", rec.runner())), want);
}

// Firefox keeps a root it has loaded until it restarts: a removal says so while it runs.
TEST_F(TrustStoreTest, RemovalWhileFirefoxRunsSaysItTakesARestart) {
  provide({"certutil"});
  const std::string root = files::join(home(), ".mozilla/firefox");
  profile(root, "running");
  profile(root, "stale");
  profile(root, "closed");
  // The lock is a symbolic link whose target is not a file but an address and a process number, so
  // it has to be read as a link, not followed. This test's own process plays the running Firefox.
  ASSERT_EQ(::symlink(("127.0.1.1:+" + std::to_string(::getpid())).c_str(),
                      (root + "/running/lock").c_str()),
            0);
  // A lock left by a Firefox that crashed names a process that is gone.
  const pid_t gone = ::fork();
  // The child leaves through _exit so that it does not run the parent's exit handlers or flush its
  // buffers. The parent then waits for it: an ended child that nobody has waited for still holds
  // its process number and would look alive.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_EQ(
      ::symlink(("127.0.1.1:+" + std::to_string(gone)).c_str(), (root + "/stale/lock").c_str()), 0);
  EXPECT_TRUE(firefoxRunning(root + "/running"));
  EXPECT_FALSE(firefoxRunning(root + "/stale"));
  EXPECT_FALSE(firefoxRunning(root + "/closed"));

  // The removal itself worked, so the result stays done and this note is added as its detail. The
  // closed and stale profiles get no note.
  const std::string restart =
      "Firefox is running with this profile and trusts the root until it is restarted";
  EXPECT_THAT(RemoveRoot(ctx, storesFor("linux", rec.runner()), testRootPEM(otherCA.path()), "l"),
              ElementsAre(Result{"Chrome/Chromium (NSS)", true, false, ""},
                          Result{"Firefox (closed)", true, false, ""},
                          Result{"Firefox (running)", true, false, restart},
                          Result{"Firefox (stale)", true, false, ""}));
  // A removal that failed has nothing to add.
  rec.answer = [](const std::string&) { return failing("certutil: exit status 255: busy"); };
  const auto failed =
      RemoveRoot(ctx, storesFor("linux", rec.runner()), testRootPEM(otherCA.path()), "l");
  ASSERT_EQ(failed.size(), 4u);
  // Index 2 is the running profile, after Chrome and "closed". Its detail is the tool's error,
  // without the restart note.
  EXPECT_EQ(failed[2].Detail, "certutil: exit status 255: busy");
}

TEST_F(TrustStoreTest, NssInstallDeletesThenAddsAndReportsFailures) {
  provide({"certutil"});
  const std::string pem = testRootPEM(otherCA.path());
  const std::string p1 = files::join(tmp.path(), "p1");
  const std::string p2 = files::join(tmp.path(), "p2");
  ASSERT_TRUE(files::makeDirs(p1));
  ASSERT_TRUE(files::makeDirs(p2));
  // The delete finds nothing in either database; the add fails in the second.
  rec.answer = [&](const std::string& line) {
    // The delete is a clean-up of an earlier entry, and its failure must not stop the add. Giving
    // both steps different messages shows which one ends up in the result.
    if (line.find(" -D ") != std::string::npos) return failing("certutil: exit status 255: gone");
    if (line.find("sql:" + p2) != std::string::npos) {
      return failing("certutil: exit status 255: SEC_ERROR_READ_ONLY");
    }
    return RunOutput{};
  };
  // With false as the last argument a missing folder is not created. p3 was never made, so that
  // store is skipped with a reason.
  const Stores stores = {
      std::make_shared<nssStore>(rec.runner(), p1, "One", false),
      std::make_shared<nssStore>(rec.runner(), p2, "Two", false),
      std::make_shared<nssStore>(rec.runner(), files::join(tmp.path(), "p3"), "Three", false)};
  const auto results = InstallRoot(ctx, stores, pem, "zarn local root abc");
  EXPECT_THAT(
      results,
      ElementsAre(Result{"One", true, false, ""},
                  Result{"Two", false, false, "certutil: exit status 255: SEC_ERROR_READ_ONLY"},
                  Result{"Three", false, true, "no such profile: " + tmp.path() + "/p3"}));
  // Two commands each for One and Two, a delete and then an add, and none for the skipped Three.
  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[0].line, "certutil -d sql:" + p1 + " -D -n zarn local root abc");
  // The arguments are compared one by one because the label contains spaces and must reach
  // certutil as a single argument.
  EXPECT_THAT(rec.calls[1].args,
              ElementsAre("-d", "sql:" + p1, "-A", "-t", "C,,", "-n", "zarn local root abc", "-i",
                          rec.calls[1].args.back()));
  EXPECT_EQ(rec.calls[1].fileAtRun, pem);
  EXPECT_EQ(rec.calls[2].line, "certutil -d sql:" + p2 + " -D -n zarn local root abc");
  EXPECT_THAT(tempFilesLeft(), IsEmpty());

  rec.calls.clear();
  rec.answer = [](const std::string&) { return RunOutput{}; };
  EXPECT_THAT(RemoveRoot(ctx, {stores[0]}, pem, "zarn local root abc"),
              ElementsAre(Result{"One", true, false, ""}));
  // Removal goes by the label alone: a single delete, with no certificate file.
  EXPECT_THAT(lines(), ElementsAre("certutil -d sql:" + p1 + " -D -n zarn local root abc"));
}

TEST_F(TrustStoreTest, UnavailableStoresAreSkippedWithTheirReasons) {
  // No tools on the search path at all.
  ASSERT_TRUE(files::writeFile(files::join(home(), ".pki"), "a file where a folder belongs"));
  const std::string pem = testRootPEM(otherCA.path());
  std::vector<Result> all;
  // Each platform has one store here, since no Firefox profile exists, so the three loops give
  // three results.
  for (const char* platform : {"windows", "darwin", "linux"}) {
    const auto r = InstallRoot(ctx, storesFor(platform, rec.runner()), pem, "l");
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_THAT(
      all,
      ElementsAre(
          Result{"Windows (current user)", false, true,
                 "certutil was not found — it ships with Windows, so this is unusual; install the "
                 "certificate manually via certmgr.msc"},
          Result{"macOS login keychain", false, true,
                 "the `security` tool was not found — install the certificate manually via "
                 "Keychain Access"},
          Result{"Chrome/Chromium (NSS)", false, true,
                 "the NSS `certutil` tool was not found (Debian/Ubuntu: libnss3-tools, Fedora: "
                 "nss-tools). Without it this store must be updated by hand"}));
  // With the tool present, a folder that cannot be made is the reason instead.
  provide({"certutil"});
  const auto r = InstallRoot(ctx, storesFor("linux", rec.runner()), pem, "l");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].Skipped);
  // The end of the message is the system's own error text, so the pattern accepts whatever follows
  // the path.
  EXPECT_THAT(r[0].Detail, MatchesRegex("could not create " + home() + "/\\.pki/nssdb: .+"));
  EXPECT_TRUE(rec.calls.empty());
}

// Adding a root on macOS takes up to three commands: add it, export the trust settings to a file,
// and print that file as XML. The root counts as installed when its thumbprint appears in that
// output, because a successful add does not prove that trust was recorded.
TEST_F(TrustStoreTest, MacInstallConfirmsTheTrust) {
  provide({"security", "plutil"});
  const std::string pem = testRootPEM(otherCA.path());
  const std::string thumb = thumbprint(parseCertPEM(pem).value().get());
  const std::string keychain = home() + "/Library/Keychains/login.keychain-db";
  const std::string notTrusted =
      "the certificate was added to the login keychain but is NOT trusted there — macOS recorded "
      "no trust settings for it, so browsers will still refuse zarn sites. Open Keychain Access, "
      "find \"zarn local root\" and set it to \"Always Trust\"";
  struct Case {
    const char* name;
    std::function<RunOutput(const std::string&)> answer;
    Result want;
  };
  const std::vector<Case> cases = {
      {"trusted (digits in any case)",
       [&](const std::string& line) {
         // The thumbprint is given in lower case here although thumbprint() returns upper case, so
         // the search has to ignore case.
         return line.starts_with("plutil") ? RunOutput{"<key>" + toLower(thumb) + "</key>", {}}
                                           : RunOutput{};
       },
       Result{"macOS login keychain", true, false, ""}},
      {"no trust settings",
       [&](const std::string& line) {
         // All commands succeed, but the settings are empty: the result is not done, and its
         // detail tells the user how to set the trust by hand.
         return line.starts_with("plutil") ? RunOutput{"<dict/>", {}} : RunOutput{};
       },
       Result{"macOS login keychain", false, false, notTrusted}},
      {"export fails",
       [&](const std::string& line) {
         // If the settings cannot be read back, the result is a failure too, worded to say that
         // the certificate itself was added.
         return line.find("trust-settings-export") != std::string::npos
                    ? failing("security: exit status 1: no settings")
                    : RunOutput{};
       },
       Result{"macOS login keychain", false, false,
              "the certificate was added but its trust settings could not be read back: security: "
              "exit status 1: no settings"}},
      {"add fails",
       [&](const std::string& line) {
         return line.find("add-trusted-cert") != std::string::npos
                    ? failing("security: exit status 1: denied")
                    : RunOutput{};
       },
       Result{"macOS login keychain", false, false, "security: exit status 1: denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.calls.clear();
    rec.answer = c.answer;
    EXPECT_THAT(InstallRoot(ctx, storesFor("darwin", rec.runner()), pem, "l"), ElementsAre(c.want));
    ASSERT_FALSE(rec.calls.empty());
    const auto& add = rec.calls[0].args;
    ASSERT_EQ(add.size(), 6u);
    // The last argument is the random temporary file, so it is left out of the comparison; its
    // content is checked through fileAtRun instead.
    EXPECT_THAT(std::vector(add.begin(), add.end() - 1),
                ElementsAre("add-trusted-cert", "-r", "trustRoot", "-k", keychain));
    EXPECT_EQ(rec.calls[0].fileAtRun, pem);
    // How many commands run depends on the case, so the later ones are checked when they were
    // reached.
    if (rec.calls.size() > 1) {
      const auto& exp = rec.calls[1].args;
      ASSERT_EQ(exp.size(), 2u);
      EXPECT_EQ(exp[0], "trust-settings-export");
      EXPECT_THAT(exp[1], MatchesRegex(tmp.path() + "/zarn-trust.+/trust\\.plist"));
      if (rec.calls.size() > 2) {
        // "-o -" sends the XML to standard output, where the runner picks it up. The input has to
        // be the very file the export wrote.
        EXPECT_THAT(rec.calls[2].args, ElementsAre("-convert", "xml1", "-o", "-", exp[1]));
      }
    }
    EXPECT_THAT(tempFilesLeft(), IsEmpty());
  }
}

TEST_F(TrustStoreTest, RemoveRootNeedsPEM) {
  provide({"certutil"});
  // Empty text, plain text and a broken header are refused alike, with one result for "all"
  // instead of one per store, and before any command runs.
  for (const char* text : {"", "hello", "-----BEGIN NOTHING"}) {
    EXPECT_THAT(RemoveRoot(ctx, storesFor("windows", rec.runner()), text, "l"),
                ElementsAre(Result{"all", false, false, "altls: the root is not PEM"}));
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(TrustStoreTest, InstallForCA) {
  provide({"certutil"});
  const std::string p1 = files::join(tmp.path(), "p1");
  const std::string p2 = files::join(tmp.path(), "p2");
  ASSERT_TRUE(files::makeDirs(p1));
  ASSERT_TRUE(files::makeDirs(p2));
  const Stores stores = {std::make_shared<nssStore>(rec.runner(), p1, "One", false),
                         std::make_shared<nssStore>(rec.runner(), p2, "Two", false)};

  // A missing authority is reported as a failed result for "all" stores; err stays empty.
  auto none = InstallForCA(ctx, stores, nullptr);
  EXPECT_THAT(none.results,
              ElementsAre(Result{"all", false, false, "there is no local authority to install"}));
  EXPECT_FALSE(none.err);

  test::TempDir state;
  auto old = OpenLocalCA(state.path(), {"alpha"}).value();
  // Adding a zone replaces the root in the same state folder. The old object still holds the
  // earlier root, which is how the test gets both labels.
  auto ca = OpenLocalCA(state.path(), {"alpha", "beta"}).value();
  ASSERT_TRUE(ca->Superseded());
  const std::string oldLabel = trustStoreLabel(old->RootFingerprint());
  const std::string newLabel = trustStoreLabel(ca->RootFingerprint());

  // Every install fails, and the old root goes from the first store only: still marked, since a
  // store changed.
  // Both databases list the old root among their certificates.
  rec.answer = [&](const std::string& line) {
    // The answer copies the layout of certutil's listing: a heading, then the nickname followed by
    // its trust flags. Finding the old label there makes the store a candidate for removal.
    if (line.ends_with(" -L"))
      return RunOutput{"Certificate Nickname   Trust Attributes\n\n" + oldLabel + "   C,,\n",
                       std::nullopt};
    if (line.find(" -A ") != std::string::npos) return failing("add failed");
    // This matches the removal of the old root from the second store and nothing else; the delete
    // that precedes adding the new root has another label and succeeds.
    if (line.find("sql:" + p2 + " -D -n " + oldLabel) != std::string::npos) {
      return failing("not there");
    }
    return RunOutput{};
  };
  auto report = InstallForCA(ctx, stores, ca);
  // The old root is taken out of all stores first, and the new one is added afterwards, so results
  // come in two rounds of One and Two.
  EXPECT_THAT(report.results,
              ElementsAre(Result{"One", true, false, ""}, Result{"Two", false, false, "not there"},
                          Result{"One", false, false, "add failed"},
                          Result{"Two", false, false, "add failed"}));
  EXPECT_FALSE(report.err);
  EXPECT_FALSE(ca->NeedsInstall());
  EXPECT_EQ(rec.calls[0].line, "certutil -d sql:" + p1 + " -L");
  EXPECT_EQ(rec.calls[1].line, "certutil -d sql:" + p1 + " -D -n " + oldLabel);
  // Calls 0 to 3 are a listing and a delete for each store. Call 4 therefore opens the second
  // round, with the delete of the new label that comes before its add.
  EXPECT_EQ(rec.calls[4].line, "certutil -d sql:" + p1 + " -D -n " + newLabel);

  // Nothing done anywhere: not marked.
  ASSERT_TRUE(ca->MarkRemoved());
  rec.answer = [](const std::string&) { return failing("no"); };
  report = InstallForCA(ctx, stores, ca);
  // The listing fails now as well, yet there are still four results: a store that cannot be listed
  // is asked to remove the old root all the same.
  EXPECT_EQ(report.results.size(), 4u);
  EXPECT_TRUE(ca->NeverInstalled());
}

TEST(TempCertTest, PrivateFileRemovedByItsCleanup) {
  test::TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto file = tempCert("PEM TEXT");
  ASSERT_TRUE(file);
  EXPECT_THAT(file->path, MatchesRegex(tmp.path() + "/zarn-root-[^/]+\\.crt"));
  struct stat st {};
  ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
  // The file can be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files::readFile(file->path).value_or(""), "PEM TEXT");
  // The file lasts until cleanup is called, so whoever asks for it must call this once the command
  // has finished.
  file->cleanup();
  EXPECT_FALSE(files::exists(file->path));

  // With TMPDIR naming a folder that does not exist, tempCert returns an error instead of choosing
  // another place. This second setting is undone before the first one.
  test::ScopedEnv missing("TMPDIR", files::join(tmp.path(), "absent").c_str());
  EXPECT_FALSE(tempCert("x"));
}

}  // namespace
}  // namespace fenra::authority
