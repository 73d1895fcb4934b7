/*
 * Exercises the launcher's work on a browser profile: pinning an extension in the preferences
 * file, reading the startup setting, choosing the start pages and building the browser's command
 * line. Most tests write preferences into a fresh temporary Profile, call one function on it and
 * compare the result, or the file's exact bytes, with a table row. Pinning has to rewrite the JSON
 * without losing a value and leave a file it cannot parse untouched. The last test ties the
 * shipped extension's manifest and script to the values the launcher uses.
 */
#include "launcher/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "launcher/prefs_json.hpp"
#include "support/temp_dir.hpp"

namespace fenra::launcher {
namespace {

using Strings = std::vector<std::string>;

// Turns a read error into text, so a missing file shows up as a failed comparison that carries the
// reason.
std::string read(const std::string& path) {
  auto text = files::readFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// The order of the members matters: dir is built from tmp, and both file paths from dir. The
// constructor creates the Default folder but neither file, so that a test chooses which of them
// exist.
struct Profile {
  test::TempDir tmp;
  std::string dir = tmp.path() + "/profile";
  std::string prefs = dir + "/Default/Preferences";
  std::string secure = dir + "/Default/Secure Preferences";
  Profile() { EXPECT_TRUE(files::makeDirs(dir + "/Default")); }
};

TEST(PinExtension, KeepsEveryValueAndWritesSortedCompactJson) {
  Profile p;
  // Numbers a double cannot hold, signed zero, trailing zeros, escapes that decode to the same
  // text, a control character (escaped with upper-case digits, as the browser writes it), and
  // keys out of order at every level.
  const std::string before = R"({
    "zeta": [1e400, 12345678901234567890, -0.0, 1.50, 0.1e-400, -1E+2],
    "browser": {"window": {"top": 10, "left": -7}, "b": true, "a": null},
    "extensions": {"settings": {"x": 1}, "pinned_extensions": ["old", 7, {"k": 1}]},
    "text": "<a href=\"x\">&amp;</a> \u00e9 \/ \ud83d\ude00 \t\u0001\u001f",
    "Upper": "sorted before lower case",
    "\u00e9": "after ASCII"
  })";
  ASSERT_TRUE(files::writeFile(p.prefs, before));
  ASSERT_TRUE(pinExtension(p.prefs, "newid", false));
  const std::string want =
      R"({"Upper":"sorted before lower case","browser":{"a":null,"b":true,"window":{"left":-7,"top":10}},)"
      R"("extensions":{"pinned_extensions":["newid","old",7,{"k":1}],"settings":{"x":1}},)"
      R"("text":"<a href=\"x\">&amp;</a> é / 😀 \t\u0001\u001F",)"
      R"("zeta":[1e400,12345678901234567890,-0.0,1.50,0.1e-400,-1E+2],"é":"after ASCII"})";
  EXPECT_EQ(read(p.prefs), want);
  EXPECT_FALSE(files::exists(p.prefs + ".fenra-tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.prefs.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // At the end this time; then the same id again leaves the bytes alone.
  ASSERT_TRUE(pinExtension(p.prefs, "last", true));
  const std::string twice = read(p.prefs);
  EXPECT_NE(twice.find(R"("pinned_extensions":["newid","old",7,{"k":1},"last"])"),
            std::string::npos)
      << twice;
  // The id stands first while atEnd asks for the last place: an id that is already in the list is
  // not moved.
  ASSERT_TRUE(pinExtension(p.prefs, "newid", true));
  EXPECT_EQ(read(p.prefs), twice);
}

TEST(PinExtension, ShapesOfTheExtensionsMember) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool atEnd;
    const char* after;
  };
  // A member of the wrong type is replaced while its siblings stay: "pinned_extensions":"x" turns
  // into ["id"] and "keep" survives. Of a repeated key only the last value is written back, so "a"
  // disappears.
  const Case cases[] = {
      {"new profile", nullptr, false, R"({"extensions":{"pinned_extensions":["id"]}})"},
      {"extensions not an object", R"({"extensions":[1],"a":2})", false,
       R"({"a":2,"extensions":{"pinned_extensions":["id"]}})"},
      {"pinned not an array", R"({"extensions":{"pinned_extensions":"x","keep":[]}})", true,
       R"({"extensions":{"keep":[],"pinned_extensions":["id"]}})"},
      {"at the end", R"({"extensions":{"pinned_extensions":["a","b"]}})", true,
       R"({"extensions":{"pinned_extensions":["a","b","id"]}})"},
      {"repeated key: the last counts",
       R"({"extensions":{"pinned_extensions":["a"]},"extensions":{"pinned_extensions":["b"]}})",
       false, R"({"extensions":{"pinned_extensions":["id","b"]}})"},
      // Already pinned: not rewritten, so the spacing stays.
      {"already pinned", R"({ "extensions": {"pinned_extensions": [1, "id"]} })", false,
       R"({ "extensions": {"pinned_extensions": [1, "id"]} })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    if (c.before != nullptr) {
      ASSERT_TRUE(files::writeFile(p.prefs, c.before));
    }
    ASSERT_TRUE(pinExtension(p.prefs, "id", c.atEnd));
    EXPECT_EQ(read(p.prefs), c.after);
  }
}

TEST(PinExtension, DamagedFilesAreLeftAlone) {
  // A parser that recursed once per bracket without a limit would overflow the stack here instead
  // of returning an error.
  const std::string deep(100000, '[');
  const std::string cases[] = {
      "",
      "{",
      "[1]",
      "null",
      "\"text\"",
      R"({"a":1} x)",
      R"({"a":01})",
      R"({"a":NaN})",
      R"({"a":1,})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "\xef\xbb\xbf{}",
      deep,
      R"({"a":1.})",
      R"({"a":-})",
  };
  for (const auto& before : cases) {
    // Cut to 40 characters, so that the 100000 brackets of deep do not flood the failure output.
    SCOPED_TRACE(before.substr(0, 40));
    Profile p;
    ASSERT_TRUE(files::writeFile(p.prefs, before));
    auto st = pinExtension(p.prefs, "id", false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("unreadable preferences: "))
        << st.error().message();
    EXPECT_EQ(read(p.prefs), before);
    EXPECT_FALSE(files::exists(p.prefs + ".fenra-tmp"));
  }
}

TEST(PinExtension, ReadAndWriteErrorsAreReturned) {
  test::TempDir tmp;
  // A folder where the file should be: reading fails with something other than "missing".
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/dir/Preferences"));
  auto st = pinExtension(tmp.path() + "/dir/Preferences", "id", false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Preferences"), std::string::npos);

  // The profile folder cannot be created below a regular file.
  ASSERT_TRUE(files::writeFile(tmp.path() + "/file", "x"));
  st = pinExtension(tmp.path() + "/file/Default/Preferences", "id", false);
  ASSERT_FALSE(st);
  // The file that is in the way must not be replaced by a folder.
  EXPECT_EQ(read(tmp.path() + "/file"), "x");
}

TEST(RestoreOnStartup, StrictDecodingOfThePath) {
  struct Case {
    std::string text;
    std::optional<long long> want;
  };
  // The number has to be written as an integer that fits long long: 1.0 and 1e0 are refused
  // although they equal 1, and 99999999999999999999 lies above the maximum of about 9.2e18. Key
  // names are case-sensitive, and of two "session" members the last decides, so 5 followed by 1
  // gives 1. An oversized number elsewhere, such as 1e999, does no harm.
  const Case cases[] = {
      {R"({"session":{"restore_on_startup":1}})", 1},
      {R"({"session":{"restore_on_startup":4,"x":"y"},"other":[1e999]})", 4},
      {R"({"session":{"restore_on_startup":-0}})", 0},
      {R"({"session":{"restore_on_startup":5},"session":{"restore_on_startup":1}})", 1},
      {R"({"session":{"restore_on_startup":null}})", std::nullopt},
      {R"({"session":null})", std::nullopt},
      {R"({"session":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
      {R"({"session":{"restore_on_startup":"1"}})", std::nullopt},
      {R"({"session":{"restore_on_startup":1.0}})", std::nullopt},
      {R"({"session":{"restore_on_startup":1e0}})", std::nullopt},
      {R"({"session":{"restore_on_startup":99999999999999999999}})", std::nullopt},
      {R"({"session":[1]})", std::nullopt},
      {R"([{"session":{"restore_on_startup":1}}])", std::nullopt},
      {R"({"session":{"restore_on_startup":1}} trailing)", std::nullopt},
      {R"({"session":{"Restore_On_Startup":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Profile p;
    ASSERT_TRUE(files::writeFile(p.prefs, c.text));
    EXPECT_EQ(restoreOnStartup(p.prefs), c.want);
  }
  // A missing file gives the same empty answer as a damaged one, so a caller cannot tell them
  // apart.
  EXPECT_EQ(restoreOnStartup("/nonexistent/Preferences"), std::nullopt);
}

TEST(StartURLs, TheFirstFileWithAValueDecides) {
  const char* damaged = "{";
  auto restore = [](int v) {
    return R"({"session":{"restore_on_startup":)" + std::to_string(v) + "}}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> secure, prefs;
    bool checkPage;
  };
  // The secure file is asked first, and the plain one only if the first yields no value: 5 in
  // secure wins over 1 in prefs, while a damaged secure file lets that 1 decide. With 1 or 4 the
  // browser has pages of its own to open and the list stays empty. With 5, or no value in either
  // file, the check page is added.
  const Case cases[] = {
      {"new profile", std::nullopt, std::nullopt, true},
      {"continue where left off", std::nullopt, restore(1), false},
      {"chosen pages", restore(4), std::nullopt, false},
      {"new tab page", std::nullopt, restore(5), true},
      {"secure decides first", restore(5), restore(1), true},
      {"secure without a value", R"({"session":{}})", restore(4), false},
      {"damaged secure", damaged, restore(1), false},
      {"both damaged", damaged, damaged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    if (c.secure) {
      ASSERT_TRUE(files::writeFile(p.secure, *c.secure));
    }
    if (c.prefs) {
      ASSERT_TRUE(files::writeFile(p.prefs, *c.prefs));
    }
    EXPECT_EQ(startURLs(p.dir), c.checkPage ? Strings{"https://check.fenra/"} : Strings{});
  }
}

TEST(ChromiumArgs, OrderWithAndWithoutOptionalParts) {
  test::TempDir tmp;
  const Layout l = layout(tmp.path() + "/install", tmp.path() + "/data");
  const std::string pac = "http://127.0.0.1:47101/proxy.pac";
  const std::string profile = "--user-data-dir=" + tmp.path() + "/data/Fenra Browser/profile";

  // The web store folder does not exist yet, and no keys or start pages are given. Their switches
  // must be missing altogether, not present with empty values.
  EXPECT_EQ(
      chromiumArgs(pac, {}, {}, l),
      (Strings{profile, "--proxy-pac-url=" + pac, "--no-first-run", "--no-default-browser-check",
               "--load-extension=" + tmp.path() + "/install/extension"}));

  ASSERT_TRUE(files::makeDirs(l.webStoreDir));
  ASSERT_TRUE(files::writeFile(l.webStoreDir + "/manifest.json", "{}"));
  // Keys are joined with commas, a character base64 does not use. The second extension shares the
  // one --load-extension switch, and the start page follows all switches.
  EXPECT_EQ(chromiumArgs(pac, {"a+b/c=", "d=="}, {"https://check.fenra/"}, l),
            (Strings{profile, "--proxy-pac-url=" + pac,
                     "--ignore-certificate-errors-spki-list=a+b/c=,d==", "--test-type",
                     "--no-first-run", "--no-default-browser-check",
                     "--extension-mime-request-handling=always-prompt-for-install",
                     "--load-extension=" + tmp.path() + "/install/extension," + tmp.path() +
                         "/install/web-store",
                     "https://check.fenra/"}));

  Layout noStore = l;
  // The folder is still on disk, so clearing its path in the layout must be enough to drop the
  // extension.
  noStore.webStoreDir.clear();
  const auto args = chromiumArgs(pac, {}, {}, noStore);
  EXPECT_EQ(args.back(), "--load-extension=" + tmp.path() + "/install/extension");
}

TEST(ToolbarExtension, IdFollowsFromTheShippedKey) {
  const auto manifest = files::readFile(std::string(FENRA_SOURCE_DIR) + "/extension/manifest.json");
  ASSERT_TRUE(manifest);
  const auto doc = parseJson(*manifest);
  ASSERT_TRUE(doc);
  const JsonValue* key = doc->member("key");
  ASSERT_NE(key, nullptr);
  // The id is derived from the key, so a new key in the manifest needs a new toolbarExtensionId as
  // well.
  EXPECT_EQ(extensionIdFromKey(key->text), toolbarExtensionId);
  // Only a public key belongs in the manifest.
  EXPECT_EQ(manifest->find("PRIVATE"), std::string::npos);
  EXPECT_EQ(extensionIdFromKey("not base64!"), "");

  // The button opens the same check page the launcher starts with.
  const auto script = files::readFile(std::string(FENRA_SOURCE_DIR) + "/extension/background.js");
  ASSERT_TRUE(script);
  // The quotes are part of the search, so a longer address that merely begins with this one does
  // not match. The script has to write it in double quotes.
  EXPECT_NE(script->find('"' + checkPageURL() + '"'), std::string::npos);
}

}  // namespace
}  // namespace fenra::launcher
