/*
 * Checks the log and the file helpers against real files in a temporary directory. The log tests
 * open a file, write to it, close it and only then read it back to compare what arrived. The file
 * tests look at modes, replacement, error kinds and the home directory.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <regex>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

TEST(Log, WholeLinesFromConcurrentWritersWithTheDatePrefix) {
  test::TempDir dir;
  const std::string path = dir.path() + "/bridge.log";
  ASSERT_TRUE(logging::toFile(path));
  constexpr int threads = 8;
  constexpr int perThread = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        // Each writer fills its lines with its own letter, so writer 3 writes 200 times 'd'. A
        // line put together from two writers would then show.
        logging::linef("writer %d line %d %s", t, i, std::string(200, 'a' + static_cast<char>(t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  logging::close();
  auto text = files::readFile(path);
  ASSERT_TRUE(text);
  const std::regex lineRe(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d) line \d+ ([a-h])+$)");
  int count = 0;
  for (std::string_view l : splitLines(*text)) {
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(l.begin(), l.end(), m, lineRe)) << l;
    // A repeated group keeps its last match, so m[2] is the final letter of the line. For writer 3
    // it must be 'a' + 3, which is 'd'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));  // no two writers mixed in one line
    ++count;
  }
  // 8 writers with 500 lines each make 4000, so a lost line fails here even when the remaining
  // ones are well formed.
  EXPECT_EQ(count, threads * perThread);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, DiscardWritesNothingAndReopenTruncates) {
  test::TempDir dir;
  const std::string path = dir.path() + "/bridge.log";
  // Content from before toFile, which must be gone afterwards: opening the log starts it afresh
  // instead of appending.
  ASSERT_TRUE(files::writeFile(path, "old run\n"));
  ASSERT_TRUE(logging::toFile(path));
  logging::line("first");
  logging::discard();
  logging::line("dropped");
  logging::close();
  auto text = files::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("old run"), std::string::npos);
  EXPECT_NE(text->find("first"), std::string::npos);
  EXPECT_EQ(text->find("dropped"), std::string::npos);
  // The parent directory does not exist, and toFile reports that instead of creating it.
  EXPECT_FALSE(logging::toFile(dir.path() + "/missing/bridge.log"));
}

TEST(Log, OutsideTextCannotForgeALine) {
  test::TempDir dir;
  const std::string path = dir.path() + "/bridge.log";
  ASSERT_TRUE(logging::toFile(path));
  logging::linef("verify %s", "x.zarn\n2099/01/01 00:00:00 zarn-internet: bank.zarn verified\r");
  logging::close();
  auto text = files::readFile(path);
  ASSERT_TRUE(text);
  // The argument holds a real line break, so the one counted here must be the break that ends the
  // record. The other has become a backslash and an n.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  EXPECT_NE(text->find("x.zarn\\n2099/01/01"), std::string::npos) << *text;
}

TEST(Files, ModesAtomicReplaceAndErrors) {
  test::TempDir dir;
  const std::string nested = dir.path() + "/a/b/c";
  ASSERT_TRUE(files::makeDirs(nested));
  ASSERT_TRUE(files::makeDirs(nested));  // again: fine
  struct stat st {};
  // This looks at a directory made on the way to the nested one: parents get the private mode too,
  // not just the last directory.
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string file = nested + "/settings";
  ASSERT_TRUE(files::writeFileAtomic(file, "one"));
  ASSERT_TRUE(files::writeFileAtomic(file, "two"));
  EXPECT_EQ(files::readFile(file).value(), "two");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::listDir(nested), std::vector<std::string>{"settings"});  // no temporary left

  EXPECT_TRUE(files::removeFile(file));
  EXPECT_TRUE(files::removeFile(file));  // already gone
  auto missing = files::readFile(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kinds::NotExist));
  EXPECT_TRUE(files::makeDirs("").error().is(kinds::InvalidArgument));
  ASSERT_TRUE(files::writeFile(dir.path() + "/plain", "x"));
  // A plain file stands where a directory is needed, so the path cannot be made.
  EXPECT_FALSE(files::makeDirs(dir.path() + "/plain/sub"));
  EXPECT_FALSE(files::writeFileAtomic(dir.path() + "/nowhere/x", "y"));
  ASSERT_TRUE(files::writeFile(dir.path() + "/big", std::string(100, 'x')));
  // The file has 100 bytes and the limit is 99: reading fails as a whole and does not return a
  // shortened text.
  EXPECT_FALSE(files::readFile(dir.path() + "/big", 99));
}

// HOME when it says something, the account's entry when it is missing or empty.
TEST(Files, HomeDirFromTheEnvironmentOrTheAccount) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // getpwuid returns a pointer to storage that a later call may overwrite, so the directory is
  // copied before homeDir runs.
  const std::string fromAccount = account->pw_dir;
  const std::pair<const char*, std::string> cases[] = {
      {"/home/someone else", "/home/someone else"}, {"", fromAccount}, {nullptr, fromAccount}};
  for (const auto& [home, want] : cases) {
    test::ScopedEnv env("HOME", home);
    EXPECT_EQ(files::homeDir(), want) << (home ? home : "(unset)");
  }
}

}  // namespace
}  // namespace fenra
