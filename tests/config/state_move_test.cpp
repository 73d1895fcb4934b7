#include "config/state_move.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/files.hpp"
#include "config/config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra::config {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

void lay(const std::string& root, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    const fs::path p = fs::path(root) / rel;
    ASSERT_TRUE(files::makeDirs(p.parent_path().string()));
    ASSERT_TRUE(files::writeFile(p.string(), content));
  }
}

// Every regular file below root with its content; none when root does not exist.
Tree read(const std::string& root) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).string()] = files::readFile(it->path().string()).value();
    }
  }
  return out;
}

const Tree oldState = {
    {"core/altls-ca/root.crt", "old root"},
    {"core/altls-ca/root.key", "old key"},
    {"core/zarn_direct", "1"},
    {"profile/Default/Preferences", "{}"},
    {"bridge.log", "old log"},
};

TEST(StateMove, MovesTheOldFolderOnceAndKeepsWhatTheNewOneHas) {
  const std::string deadPid = "2147483000";  // above pid_max: never a running process
  const struct Case {
    const char* what;
    Tree old, fresh;
    Tree wantNew, wantOld;
    std::string wantLine;  // after "moved OLD to NEW, where cache cleaning leaves it alone"
  } cases[] = {
      {"nothing at the new place: all of it goes", oldState, {}, oldState, {}, ""},
      {"a pid file of a launcher that ended does not hold it back",
       {{"launcher.pid", deadPid}, {"core/zarn_direct", "1"}},
       {},
       {{"launcher.pid", deadPid}, {"core/zarn_direct", "1"}},
       {},
       ""},
      {"a new folder made before the move gets the old authority, and keeps its own files",
       oldState,
       {{"core/zarn_direct_pieces", "{}"}, {"core/zarn_direct", "new"}, {"bridge.log", "new"}},
       {{"core/altls-ca/root.crt", "old root"},
        {"core/altls-ca/root.key", "old key"},
        {"core/zarn_direct", "new"},
        {"core/zarn_direct_pieces", "{}"},
        {"profile/Default/Preferences", "{}"},
        {"bridge.log", "new"}},
       {{"core/zarn_direct", "1"}, {"bridge.log", "old log"}},
       "; left at the old place, since the new folder has its own: bridge.log, core/zarn_direct"},
      {"an authority at the new place is never replaced by the old one",
       oldState,
       {{"core/altls-ca/root.crt", "new root"}},
       {{"core/altls-ca/root.crt", "new root"},
        {"core/zarn_direct", "1"},
        {"profile/Default/Preferences", "{}"},
        {"bridge.log", "old log"}},
       {{"core/altls-ca/root.crt", "old root"}, {"core/altls-ca/root.key", "old key"}},
       "; left at the old place, since the new folder has its own: core/altls-ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const std::string from = tmp.path() + "/cache/Fenra Browser";
    const std::string to = tmp.path() + "/share/Fenra Browser";
    lay(from, c.old);
    if (!c.fresh.empty()) lay(to, c.fresh);
    const FolderMove moved = moveLauncherFolder(from, to);
    EXPECT_EQ(moved.line, "moved " + from + " to " + to + ", where cache cleaning leaves it alone" +
                              c.wantLine);
    EXPECT_FALSE(moved.warning);
    EXPECT_EQ(read(to), c.wantNew);
    EXPECT_EQ(read(from), c.wantOld);
    EXPECT_EQ(files::exists(from), !c.wantOld.empty());
  }
}

TEST(StateMove, LeavesAFolderInUseOrMissingAlone) {
  test::TempDir tmp;
  const std::string from = tmp.path() + "/cache/Fenra Browser";
  const std::string to = tmp.path() + "/share/Fenra Browser";
  EXPECT_EQ(moveLauncherFolder(from, to).line, "");
  EXPECT_FALSE(files::exists(to));

  // A launcher of the old place runs (this test's own pid stands for it): its browser has the
  // profile open, so the move waits for the next start.
  const Tree inUse = {{"launcher.pid", std::to_string(::getpid())}, {"core/zarn_direct", "1"}};
  lay(from, inUse);
  const FolderMove moved = moveLauncherFolder(from, to);
  EXPECT_TRUE(moved.warning);
  EXPECT_EQ(moved.line, "the folder " + from + " is in use by a running launcher (pid " +
                            std::to_string(::getpid()) + "): it moves to " + to +
                            " at the next start");
  EXPECT_EQ(read(from), inUse);
  EXPECT_FALSE(files::exists(to));
}

// The cache folder is often a tmpfs of its own, where a rename cannot reach the data folder:
// the folder is copied, modes kept, and the old one removed.
TEST(StateMove, CopiesAcrossFileSystems) {
  test::TempDir tmp;
  std::string shm = "/dev/shm/fenra-test-XXXXXX";
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
      ::mkdtemp(shm.data()) == nullptr) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } cleanup{shm};
  const std::string from = shm + "/Fenra Browser";
  const std::string to = tmp.path() + "/share/Fenra Browser";
  lay(from, oldState);
  ASSERT_EQ(::symlink("127.0.0.1-42", (from + "/profile/SingletonLock").c_str()), 0);
  const FolderMove moved = moveLauncherFolder(from, to);
  EXPECT_FALSE(moved.warning) << moved.line;
  EXPECT_EQ(read(to), oldState);
  EXPECT_FALSE(files::exists(from));
  EXPECT_FALSE(files::exists(to + ".moving"));
  EXPECT_EQ(fs::read_symlink(to + "/profile/SingletonLock"), "127.0.0.1-42");
  EXPECT_EQ(fs::status(to + "/core/altls-ca/root.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(to + "/core").permissions(), fs::perms::owner_all);
}

// Until the folder has moved, the state is read where it is: a start that could not move it
// must not make a new authority in the data folder.
TEST(StateMove, TheStateIsReadAtTheOldPlaceUntilItMoved) {
  test::TempDir tmp;
  test::ScopedEnv home("HOME", tmp.path());
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  test::ScopedEnv data("XDG_DATA_HOME", nullptr);
  test::ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  test::ScopedEnv state("ZARN_STATE_DIR", nullptr);
  const std::string oldCore = tmp.path() + "/.cache/Fenra Browser/core";
  const std::string newCore = tmp.path() + "/.local/share/Fenra Browser/core";
  EXPECT_EQ(ResolveStateDir(), newCore);
  lay(oldCore, {{"zarn_direct", "1"}});
  EXPECT_EQ(ResolveStateDir(), oldCore);
  EXPECT_EQ(moveOldLauncherFolder().line, "moved " + tmp.path() + "/.cache/Fenra Browser to " +
                                              tmp.path() +
                                              "/.local/share/Fenra Browser, where cache cleaning "
                                              "leaves it alone");
  EXPECT_EQ(ResolveStateDir(), newCore);
  EXPECT_EQ(read(newCore), (Tree{{"zarn_direct", "1"}}));

  // LOCALAPPDATA names the folder itself: nothing is moved out of the cache folder.
  lay(oldCore, {{"zarn_direct", "1"}});
  test::ScopedEnv named("LOCALAPPDATA", tmp.path() + "/appdata");
  EXPECT_EQ(moveOldLauncherFolder().line, "");
  EXPECT_EQ(ResolveStateDir(), tmp.path() + "/appdata/Fenra Browser/core");
}

}  // namespace
}  // namespace fenra::config
