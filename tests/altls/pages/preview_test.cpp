// The previewer's own bookkeeping, with a stand-in for the browser that only writes the picture
// file: the bound of the remembered pictures in bytes, and the folders of pictures whose process
// is gone, told apart from those of living ones.
#include "altls/pages/preview.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

#include "altls/pages/preview_folder.hpp"
#include "common/files.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra::pages {
namespace {

using namespace std::chrono_literals;

TEST(Previewer, RemembersAtMost64MiBOfPicturesDroppingTheOldest) {
  test::TempDir tmp;
  const test::ScopedEnv here("TMPDIR", tmp.path());
  test::ManualClock clock;
  std::atomic<int> runs{0};
  Previewer p;
  p.Browser = "chromium";
  p.Proxy = "127.0.0.1:1";
  p.Now = clock.fn();
  // Every picture as large as one may be.
  p.Run = [&](const Context&, const std::string&, const std::vector<std::string>& args,
              const RunOptions&) {
    ++runs;
    for (const auto& a : args) {
      if (a.starts_with("--screenshot=")) {
        (void)files::writeFile(a.substr(13), std::string(maxPreviewBytes, 'p'));
      }
    }
    return RunOutput{};
  };
  test::IoRunner io;
  const std::size_t fit = previewCacheBytes / maxPreviewBytes;
  for (std::size_t i = 0; i <= fit; ++i) {
    auto shot = io.run(p.Shot(Context(), "s" + std::to_string(i) + ".zarn"));
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_LE(p.rememberedBytes(), previewCacheBytes);
    clock.advance(1s);
  }
  EXPECT_EQ(p.rememberedBytes(), fit * maxPreviewBytes);
  EXPECT_EQ(runs.load(), static_cast<int>(fit + 1));
  // The newest are remembered; the oldest made room and is taken again.
  ASSERT_TRUE(io.run(p.Shot(Context(), "s" + std::to_string(fit) + ".zarn")));
  ASSERT_TRUE(io.run(p.Shot(Context(), "s1.zarn")));
  EXPECT_EQ(runs.load(), static_cast<int>(fit + 1));
  ASSERT_TRUE(io.run(p.Shot(Context(), "s0.zarn")));
  EXPECT_EQ(runs.load(), static_cast<int>(fit + 2));
  EXPECT_EQ(p.rememberedBytes(), fit * maxPreviewBytes);
  // A name that is no host name never becomes the browser's address.
  auto odd = io.run(p.Shot(Context(), "x@127.0.0.1:1/:.zarn"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "not a host name");
  EXPECT_EQ(runs.load(), static_cast<int>(fit + 2));
  EXPECT_EQ(test::listDir(tmp.path()), std::vector<std::string>{});
}

// A child process that claims a new preview folder under dir as a previewer does, says which,
// and waits; the folder holds a file, as a profile would.
struct Claimant {
  pid_t pid = -1;
  std::string folder;

  explicit Claimant(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto made = PreviewFolder::make(dir);
      if (!made) ::_exit(1);
      (void)files::writeFile(files::join((*made)->path(), "Preferences"), "{}");
      const std::string& path = (*made)->path();
      (void)!::write(fds[1], path.data(), path.size());
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      folder.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Claimant() {
    if (pid > 0) kill();
  }
};

TEST(PreviewFolder, OnlyTheFoldersOfProcessesThatAreGoneAreRemoved) {
  test::TempDir tmp;
  Claimant killed(tmp.path()), alive(tmp.path());
  ASSERT_FALSE(killed.folder.empty());
  ASSERT_FALSE(alive.folder.empty());
  killed.kill();  // as a launcher killed during a picture leaves its folder
  auto own = PreviewFolder::make(tmp.path());
  ASSERT_TRUE(own) << own.error().message();
  // Not folders of pictures, or not folders at all: left alone.
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/other-folder"));
  ASSERT_TRUE(files::writeFile(tmp.path() + "/fenra-preview-file", "x"));
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp.path() + "/fenra-preview-link").c_str()), 0);

  EXPECT_TRUE(files::exists(killed.folder + "/Preferences"));
  EXPECT_EQ(removeLeftPreviews(tmp.path()), 1u);
  EXPECT_FALSE(files::exists(killed.folder));
  EXPECT_TRUE(files::exists(alive.folder + "/Preferences"));
  EXPECT_TRUE(files::exists((*own)->path()));
  EXPECT_EQ(test::listDir(tmp.path()).size(), 5u);

  // Once its owner is gone, the living one's folder goes too; the one of this process stays
  // until it is done with it, and then removes itself.
  alive.kill();
  EXPECT_EQ(removeLeftPreviews(tmp.path()), 1u);
  EXPECT_FALSE(files::exists(alive.folder));
  const std::string mine = (*own)->path();
  EXPECT_TRUE(files::exists(mine));
  own->reset();
  EXPECT_FALSE(files::exists(mine));
  EXPECT_EQ(test::listDir(tmp.path()),
            (std::vector<std::string>{"fenra-preview-file", "fenra-preview-link", "other-folder"}));
}

// Whether the process runs (a zombie no longer does).
bool running(pid_t pid) {
  auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(PreviewFolder, ABrowserThatOutlivesItsOwnerKeepsItsFolderAndStillEndsAtTheLimit) {
  test::TempDir tmp, tools;
  // A browser that never finishes a page: it says it started (with its process id) and waits.
  const std::string started = tools.path() + "/started";
  const std::string browser = tools.path() + "/browser";
  ASSERT_TRUE(files::writeFile(browser, "#!/bin/sh\necho $$ > " + started + ".new\nmv " + started +
                                            ".new " + started + "\nexec sleep 60\n"));
  ASSERT_EQ(::chmod(browser.c_str(), 0700), 0);
  // The owner: a process that asks for a picture and is killed while the browser runs.
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Previewer p;
    p.Browser = browser;
    p.Proxy = "127.0.0.1:1";
    p.Limit = 3s;
    test::IoRunner io;
    (void)io.run(p.Shot(Context(), "a.zarn"));
    ::_exit(0);
  }
  for (int i = 0; i < 200 && !files::exists(started); ++i) std::this_thread::sleep_for(50ms);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  auto pidText = files::readFile(started);
  ASSERT_TRUE(pidText) << "the browser did not start";
  const pid_t orphan = std::stoi(*pidText);

  // The browser still runs in its folder: the folder stays.
  ASSERT_TRUE(running(orphan));
  EXPECT_EQ(removeLeftPreviews(tmp.path()), 0u);
  ASSERT_EQ(test::listDir(tmp.path()).size(), 1u);
  // At its limit it is ended though nobody waits for it, and then its folder goes.
  std::size_t removed = 0;
  for (int i = 0; i < 300 && removed == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    removed = removeLeftPreviews(tmp.path());
  }
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(running(orphan));
  EXPECT_EQ(test::listDir(tmp.path()), std::vector<std::string>{});
}

std::size_t threadsOfThisProcess() { return test::listDir("/proc/self/task").size(); }

// A browser that takes a picture of fine.zarn at once and never finishes any other page. For
// those it first starts a helper in a session of its own (out of the run's process group, so
// that killing the run leaves it) that keeps every descriptor the browser was handed but its
// output, says its process id and waits; a crash reporter could do the same.
std::string lingeringBrowser(const std::string& dir) {
  const std::string path = dir + "/browser";
  (void)files::writeFile(path, R"(#!/bin/sh
for a in "$@"; do
  case "$a" in --screenshot=*) shot="${a#--screenshot=}";; esac
  last="$a"
done
if [ "$last" = https://fine.zarn/ ]; then printf '\211PNG' > "$shot"; exit 0; fi
setsid sh -c 'echo $$ > "$0.new"; mv "$0.new" "$0"; exec sleep 60' ")" +
                                   dir + R"(/holder" </dev/null >/dev/null 2>&1 &
exec sleep 60
)");
  (void)::chmod(path.c_str(), 0700);
  return path;
}

TEST(Previewer, AFolderGoesOnceTheProcessesOfARunKilledAtItsLimitLetItGoAndNoThreadWaits) {
  struct Case {
    bool holderEnds;  // or it keeps the folder past the limit of letting go
    std::chrono::milliseconds letGoLimit;
  } cases[] = {{true, 60s}, {false, 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holderEnds);
    test::TempDir tmp, tools;
    const test::ScopedEnv here("TMPDIR", tmp.path());
    Previewer p;
    p.Browser = lingeringBrowser(tools.path());
    p.Proxy = "127.0.0.1:1";
    p.Limit = 1s;
    p.LetGoLimit = c.letGoLimit;
    test::IoRunner io(1);
    const std::size_t threads = threadsOfThisProcess();
    const Context ctx;  // outlives the picture, which holds it by reference
    auto hung =
        boost::asio::co_spawn(io.context(), p.Shot(ctx, "hang.zarn"), boost::asio::use_future);
    const std::string holderFile = tools.path() + "/holder";
    ASSERT_TRUE(test::eventually([&] { return files::exists(holderFile); }));
    const pid_t holder = std::stoi(files::readFile(holderFile).value_or("0"));
    ASSERT_GT(holder, 0);
    struct Reap {
      pid_t pid;
      ~Reap() { ::kill(pid, SIGKILL); }
    } reap{holder};

    if (c.holderEnds) {
      // The run is over (killed at its limit) and its thread gone, while the helper keeps the
      // folder: nobody sweeps it, and the one thread of the service serves another picture.
      EXPECT_TRUE(test::eventually([&] { return threadsOfThisProcess() == threads; }, 4s));
      ASSERT_EQ(hung.wait_for(0s), std::future_status::timeout);
      ASSERT_EQ(test::listDir(tmp.path()).size(), 1u);
      EXPECT_EQ(removeLeftPreviews(tmp.path()), 0u);
      auto fine = io.run(p.Shot(Context(), "fine.zarn"));
      ASSERT_TRUE(fine) << fine.error().message();
      EXPECT_TRUE(fine->starts_with("\x89PNG"));
      EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
      ::kill(holder, SIGKILL);
    }
    auto shot = hung.get();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message(), "the site did not finish loading in 1s");
    // Gone as the picture's answer comes, also when the helper still lives.
    EXPECT_EQ(test::listDir(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(running(holder), !c.holderEnds);
  }
}

}  // namespace
}  // namespace fenra::pages
