/*
 * Covers the settings of direct mode, kept as small files in a state folder: an on/off switch, the
 * way files are fetched in pieces, and the chain providers. Loading is tested by writing raw file
 * content and reading it back through the loaders, which answer with defaults for content they
 * cannot use. Saving is tested by exact bytes, permissions, a second identical save and a reload.
 * The last tests cover language tags, the explanatory note, and the adaptors that bind loaders and
 * savers to one folder.
 */
#include "clientflow/direct.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"
#include "support/temp_dir.hpp"

namespace fenra::clientflow {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using bridge::DefaultPieces;
using bridge::Pieces;
using Strings = std::vector<std::string>;

// Keeps the permission bits alone, without the file type. A path that cannot be examined gives 0,
// which matches none of the expected modes, so the comparison fails.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Returns the reason in place of the content when reading fails, so that a failed comparison shows
// why.
std::string read(const std::string& path) {
  auto text = files::readFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// A folder and path below a regular file, where nothing can be created.
struct Blocked {
  // Must be declared before dir, which is built from its path. It also keeps the folder on disk
  // for as long as the Blocked object lives.
  test::TempDir tmp;
  std::string dir = tmp.path() + "/file/state";
  // With a regular file in the middle of the path, creating the folder fails with ENOTDIR. Unlike
  // a folder without write permission, this also holds when the tests run as root.
  Blocked() { EXPECT_TRUE(files::writeFile(tmp.path() + "/file", "x")); }
};

TEST(DirectSwitch, OnOnlyForATrimmedOne) {
  struct Case {
    std::string content;
    bool want;
  };
  // White space is trimmed at both ends and the rest must be exactly "1", so "01" and "1 1" are
  // off. The s suffix keeps the zero byte in the last case, which is not trimmed as white space.
  const Case cases[] = {
      {"1", true},   {"1\n", true},   {"1\r\n", true}, {"  1 \t", true}, {"\n1", true},
      {"01", false}, {"true", false}, {"1 1", false},  {"", false},      {"0", false},
      {"11", false}, {"on", false},   {"1\0"s, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ASSERT_TRUE(files::writeFile(dir.path() + "/zarn_direct", c.content));
    EXPECT_EQ(DirectOn(dir.path()), c.want) << quote(c.content);
  }
  test::TempDir empty;
  EXPECT_FALSE(DirectOn(empty.path()));
  // Reading with no folder simply means off, while writing with no folder is an error.
  EXPECT_FALSE(DirectOn(""));
  ASSERT_TRUE(files::makeDirs(empty.path() + "/zarn_direct"));  // a folder is unreadable
  EXPECT_FALSE(DirectOn(empty.path()));
}

TEST(DirectSwitch, SetWritesAndRemoves) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  // Neither a nor a/b exists yet. Both are created, with access for the owner alone, as the checks
  // of their modes show.
  ASSERT_TRUE(SetDirect(dir, true));
  EXPECT_EQ(read(dir + "/zarn_direct"), "1");
  EXPECT_EQ(modeOf(dir + "/zarn_direct"), 0600u);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(DirectOn(dir));
  ASSERT_TRUE(SetDirect(dir, true));  // again: still exactly "1"
  // The listing holds the one file, so a temporary file left behind by writing would be noticed.
  EXPECT_EQ(test::listDir(dir), Strings{"zarn_direct"});
  ASSERT_TRUE(SetDirect(dir, false));
  EXPECT_FALSE(DirectOn(dir));
  EXPECT_TRUE(test::listDir(dir).empty());
  EXPECT_TRUE(SetDirect(dir, false));  // already gone
  // Switching off where no folder was ever made succeeds too, since the wanted state is already
  // reached.
  EXPECT_TRUE(SetDirect(tmp.path() + "/never/made", false));
}

TEST(DirectSwitch, Errors) {
  // The missing folder is refused in both directions, even though switching off has nothing to
  // write.
  for (bool on : {true, false}) {
    auto st = SetDirect("", on);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kinds::InvalidArgument)) << st.error().message();
  }
  Blocked b;
  auto st = SetDirect(b.dir, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOTDIR) << st.error().message();
  // Removal errors other than "already gone" are reported.
  test::TempDir tmp;
  // A folder with something in it stands at the file's name. It can be neither unlinked nor
  // removed as an empty folder, so the failure has to come through.
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/zarn_direct/inside"));
  EXPECT_FALSE(SetDirect(tmp.path(), false));
}

// One file content with the three answers drawn from it. mode is what LoadPiecesMode gives, loaded
// the normalised numbers of LoadPieces, and start the result of piecesFor, which combines the two.
struct PiecesCase {
  std::string file;  // content of zarn_direct_pieces; "<none>" for no file
  std::string mode;
  Pieces loaded;
  // Differs from loaded in two situations: mode "off" gives no pieces whatever is stored, and a
  // mode other than "off" without a stored size gives the defaults.
  Pieces start;
};

// Each case gets a folder of its own, so no file from an earlier case can influence the result.
void checkPieces(const std::vector<PiecesCase>& cases) {
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file != "<none>") {
      ASSERT_TRUE(files::writeFile(dir.path() + "/zarn_direct_pieces", c.file));
    }
    // Some cases hold tens of thousands of brackets; the cut keeps a failure message readable.
    const std::string what = c.file.size() > 200 ? c.file.substr(0, 200) + "..." : c.file;
    EXPECT_EQ(LoadPiecesMode(dir.path()), c.mode) << what;
    const Pieces p = LoadPieces(dir.path());
    EXPECT_EQ(p, c.loaded) << what << " -> " << p.Size << "/" << p.Parallel << "/"
                           << p.Delay.count();
    EXPECT_EQ(piecesFor(dir.path()), c.start) << what;
  }
}

// The value-initialised Pieces stands for "no pieces" and is also what LoadPieces returns when no
// usable size is stored.
const Pieces off{};

TEST(PiecesFile, ModesAndNormalisation) {
  // Sizes are held within 1024 to 65536, parallel within 1 to 16 and the delay within 0 to 5 s:
  // size 100 gives 1024, parallel 40 gives 16, 9000 ms gives 5 s. The largest 64-bit delay must be
  // bounded while still in milliseconds, as it would overflow in nanoseconds. A missing, empty or
  // null mode means "on" with a positive size and "auto" otherwise.
  checkPieces({
      {"<none>", "auto", off, DefaultPieces},
      {R"({"size":20000,"parallel":4,"delay_ms":150,"mode":"on"})",
       "on",
       {20000, 4, 150ms},
       {20000, 4, 150ms}},
      {R"({"size":20000})", "on", {20000, 1, 0ns}, {20000, 1, 0ns}},
      {R"({"size":20000,"mode":""})", "on", {20000, 1, 0ns}, {20000, 1, 0ns}},
      {R"({"size":20000,"mode":null})", "on", {20000, 1, 0ns}, {20000, 1, 0ns}},
      {R"({"size":0})", "auto", off, DefaultPieces},
      {R"({"size":-3,"parallel":4})", "auto", off, DefaultPieces},
      {R"({"size":-0,"mode":"on"})", "on", off, DefaultPieces},
      {R"({"mode":"on"})", "on", off, DefaultPieces},
      {R"({"mode":"auto"})", "auto", off, DefaultPieces},
      {R"({"size":3000,"mode":"auto"})", "auto", {3000, 1, 0ns}, {3000, 1, 0ns}},
      {R"({"mode":"off"})", "off", off, off},
      {R"({"size":3000,"parallel":2,"mode":"off"})", "off", {3000, 2, 0ns}, off},
      // Unknown modes mean automatic; the stored numbers still count.
      {R"({"size":3000,"mode":"ON"})", "auto", {3000, 1, 0ns}, {3000, 1, 0ns}},
      {R"({"size":3000,"mode":"always"})", "auto", {3000, 1, 0ns}, {3000, 1, 0ns}},
      {R"({"size":100,"parallel":0})", "on", {1024, 1, 0ns}, {1024, 1, 0ns}},
      {R"({"size":99999999,"parallel":40,"delay_ms":9000})",
       "on",
       {65536, 16, 5s},
       {65536, 16, 5s}},
      {R"({"size":5000,"parallel":-2,"delay_ms":-5})", "on", {5000, 1, 0ns}, {5000, 1, 0ns}},
      {R"({"size":5000,"delay_ms":9223372036854775807})", "on", {5000, 1, 5s}, {5000, 1, 5s}},
      {R"({"size":5000,"delay_ms":-9223372036854775808})", "on", {5000, 1, 0ns}, {5000, 1, 0ns}},
      {R"({"size":9223372036854775807,"parallel":9223372036854775807})",
       "on",
       {65536, 16, 0ns},
       {65536, 16, 0ns}},
  });
}

TEST(PiecesFile, StrictDecoding) {
  // The size and mode after the nested value are valid, so nothing but the depth of 20000 can make
  // this file fail; the shallow one, 100 deep, must load.
  std::string deep = R"({"x":)" + std::string(20000, '[') + std::string(20000, ']') +
                     R"(,"size":2000,"mode":"on"})";
  std::string shallow =
      R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"size":2000})";
  // A file that cannot be parsed gives the same answers as no file, even where a valid size or
  // mode was read before the error.
  const PiecesCase unparsable{"", "auto", off, DefaultPieces};
  // The good files name no mode, so a stored size of 2000 is enough to make it "on".
  const PiecesCase size2000{"", "on", {2000, 1, 0ns}, {2000, 1, 0ns}};
  auto bad = [&](std::string f) {
    PiecesCase c = unparsable;
    c.file = std::move(f);
    return c;
  };
  auto good = [&](std::string f) {
    PiecesCase c = size2000;
    c.file = std::move(f);
    return c;
  };
  // A wrong type is not repaired by a later valid value, as "size":"x" followed by "size":5000
  // shows. The bounds are exact: 9223372036854775808 is one above the largest 64-bit integer. A
  // byte order mark, a leading zero and a trailing zero byte spoil the file too.
  checkPieces({
      // Wrong types anywhere in a known field spoil the whole file.
      bad(R"({"size":"5000","mode":"on"})"),
      bad(R"({"size":5000,"mode":5})"),
      bad(R"({"size":true,"mode":"on"})"),
      bad(R"({"size":[5000],"mode":"on"})"),
      bad(R"({"size":5000,"parallel":{},"mode":"on"})"),
      bad(R"({"size":"x","size":5000,"mode":"on"})"),
      // Integers are integers: no fractions, exponents or values beyond 64 bits.
      bad(R"({"size":1.5,"mode":"on"})"),
      bad(R"({"size":2000.0,"mode":"on"})"),
      bad(R"({"size":1e3,"mode":"on"})"),
      bad(R"({"size":2000,"delay_ms":1E2,"mode":"on"})"),
      bad(R"({"size":9223372036854775808,"mode":"on"})"),
      bad(R"({"size":2000,"delay_ms":-9223372036854775809,"mode":"on"})"),
      // Not exactly one JSON object.
      bad(""),
      bad("   \n"),
      bad("size=2000"),
      bad(R"([{"size":2000,"mode":"on"}])"),
      bad(R"("on")"),
      bad("2000"),
      bad("null"),
      bad(R"({"size":2000,"mode":"on"} x)"),
      bad(R"({"size":2000,"mode":"on"}{})"),
      bad(std::string(R"({"size":2000,"mode":"on"})") + '\0'),
      bad(R"({"size":2000,"mode":"on")"),
      bad(R"({"size":2000,"mode":"on",})"),
      bad(R"({'size':2000})"),
      bad("\xEF\xBB\xBF{\"size\":2000}"),
      bad(R"({"size":02000})"),
      bad(deep),
      // Null leaves a field as it was; the last of repeated keys wins; unknown keys are ignored.
      good(R"({"size":2000,"size":null})"),
      good(R"({"size":7000,"size":2000})"),
      good(R"({"size":2000,"SIZE":9000,"extra":{"a":[1,{"b":null}],"c":1e300},"l":[1,"x"]})"),
      good(" \t\r\n{ \"size\" : 2000 }\n\n"),
      good(shallow),
  });
}

TEST(PiecesFile, UnreadableOrNoFolder) {
  test::TempDir dir;
  // A folder stands where the file should be, so the name exists but cannot be read as a file.
  // That counts as having no settings.
  ASSERT_TRUE(files::makeDirs(dir.path() + "/zarn_direct_pieces"));
  EXPECT_EQ(LoadPiecesMode(dir.path()), "auto");
  EXPECT_EQ(LoadPieces(dir.path()), off);
  EXPECT_EQ(piecesFor(dir.path()), DefaultPieces);
  EXPECT_EQ(LoadPiecesMode(""), "auto");
  EXPECT_EQ(LoadPieces(""), off);
  EXPECT_EQ(piecesFor(""), DefaultPieces);
}

TEST(PiecesFile, SaveWritesExactBytesAndLoadsBack) {
  struct Case {
    std::string mode;
    Pieces given;
    std::string want;
    Pieces loaded;
  };
  // Saving normalises as loading does, and 1500999 us is cut to 1500 ms. A size of zero or less
  // replaces the numbers as a whole: {-5, 3, 1s} stores 14000, 8 and 0, so the given 3 and 1 s are
  // dropped. An empty mode leaves the key out of the file.
  const Case cases[] = {
      {"auto", DefaultPieces, R"({"size":14000,"parallel":8,"delay_ms":0,"mode":"auto"})",
       DefaultPieces},
      {"off",
       {20000, 3, 40ms},
       R"({"size":20000,"parallel":3,"delay_ms":40,"mode":"off"})",
       {20000, 3, 40ms}},
      // Off with no size stores the defaults, so the stored size is never 0.
      {"off", off, R"({"size":14000,"parallel":8,"delay_ms":0,"mode":"off"})", DefaultPieces},
      {"on", {-5, 3, 1s}, R"({"size":14000,"parallel":8,"delay_ms":0,"mode":"on"})", DefaultPieces},
      {"on",
       {100, 0, 1500999us},
       R"({"size":1024,"parallel":1,"delay_ms":1500,"mode":"on"})",
       {1024, 1, 1500ms}},
      {"", {70000, 50, 10s}, R"({"size":65536,"parallel":16,"delay_ms":5000})", {65536, 16, 5s}},
      {"we\"ird\\\n",
       {2000, 2, -1s},
       R"({"size":2000,"parallel":2,"delay_ms":0,"mode":"we\"ird\\\n"})",
       {2000, 2, 0ns}},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    // The folder does not exist yet, so saving has to create it, which makes its mode worth
    // checking.
    const std::string dir = tmp.path() + "/state";
    const std::string path = dir + "/zarn_direct_pieces";
    ASSERT_TRUE(SavePiecesMode(dir, c.mode, c.given));
    EXPECT_EQ(read(path), c.want);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(LoadPieces(dir), c.loaded) << c.want;
    const bool known = c.mode == "on" || c.mode == "off" || c.mode == "auto";
    // An empty mode was not written, and a file with a size but no mode reads as "on". An unknown
    // mode is kept in the file as given but reads as "auto".
    EXPECT_EQ(LoadPiecesMode(dir), known ? c.mode : c.mode.empty() ? "on" : "auto") << c.want;
    // Saving the same settings again gives the same bytes and leaves no temporary file.
    ASSERT_TRUE(SavePiecesMode(dir, c.mode, c.given));
    EXPECT_EQ(read(path), c.want);
    EXPECT_EQ(test::listDir(dir), Strings{"zarn_direct_pieces"});
  }
}

TEST(PiecesFile, SaveErrors) {
  auto st = SavePiecesMode("", "on", DefaultPieces);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kinds::InvalidArgument)) << st.error().message();
  Blocked b;
  // st is reused, so its earlier error has to be replaced by that of this call.
  st = SavePiecesMode(b.dir, "on", DefaultPieces);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOTDIR) << st.error().message();
  // The folder exists but the file cannot be replaced.
  test::TempDir tmp;
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/zarn_direct_pieces/x"));
  EXPECT_FALSE(SavePiecesMode(tmp.path(), "on", DefaultPieces));
}

TEST(ChainFile, Load) {
  struct Case {
    std::string file;
    DirectChain want;
  };
  const Case cases[] = {
      {R"({"rpcs":["https://a","https://b"],"agree":2})", {{"https://a", "https://b"}, 2, true}},
      {R"({"rpcs":["https://a"]})", {{"https://a"}, 0, true}},
      // Stored exactly: no check of the URLs or the number.
      {R"({"rpcs":["not a url",""],"agree":-7})", {{"not a url", ""}, -7, true}},
      {R"({"rpcs":["a","a"],"agree":99})", {{"a", "a"}, 99, true}},
      {R"({"rpcs":["\u0041\n\"é"]})", {{"A\n\"\xC3\xA9"}, 0, true}},
      {R"({"rpcs":["a",null]})", {{"a", ""}, 0, true}},
      {R"({"rpcs":["a"],"rpcs":["b","c"]})", {{"b", "c"}, 0, true}},
      {R"({"rpcs":["a"],"rpcs":null,"agree":null})", {{"a"}, 0, true}},
      {R"({"rpcs":["a"],"other":[1,2],"Agree":5})", {{"a"}, 0, true}},
      // Numbers of any size are read as written; white space may follow the object.
      {R"({"rpcs":["a"],"other":1e400,"more":123456789012345678901234567890})", {{"a"}, 0, true}},
      {"{\"rpcs\":[\"a\"]}\n", {{"a"}, 0, true}},
      // Nesting up to 10000 levels, the object's own included.
      {R"({"rpcs":["a"],"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
       {{"a"}, 0, true}},
      {R"({"rpcs":["a"],"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}", {}},
      // An empty or missing list counts as no saved choice.
      {R"({"rpcs":[],"agree":2})", {}},
      {R"({"agree":2})", {}},
      {R"({"rpcs":["a"],"rpcs":[]})", {}},
      {"{}", {}},
      // Wrong types or not one object: unparsable.
      {R"({"rpcs":["a",1]})", {}},
      {R"({"rpcs":"a"})", {}},
      {R"({"rpcs":[["a"]]})", {}},
      {R"({"rpcs":[{"a":1}]})", {}},
      {R"({"rpcs":["a"],"agree":"2"})", {}},
      {R"({"rpcs":["a"],"agree":2.0})", {}},
      {R"({"rpcs":["a"],"agree":2147483648})", {}},
      {R"({"rpcs":["a"],"agree":123456789012345678901234567890})", {}},
      {R"({"rpcs":["a"],"agree":2} [])", {}},
      {R"(["a"])", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ASSERT_TRUE(files::writeFile(dir.path() + "/zarn_direct_chain", c.file));
    // The three fields are compared one by one, so a refused file must also leave no providers or
    // number behind from what was parsed before the error.
    const DirectChain got = LoadDirectChain(dir.path());
    EXPECT_EQ(got.providers, c.want.providers) << c.file;
    EXPECT_EQ(got.agree, c.want.agree) << c.file;
    EXPECT_EQ(got.ok, c.want.ok) << c.file;
  }
  test::TempDir none;
  EXPECT_FALSE(LoadDirectChain(none.path()).ok);
}

TEST(ChainFile, SaveWritesExactBytesAndEmptyListRemoves) {
  struct Case {
    Strings providers;
    int agree;
    std::string want;
  };
  const Case cases[] = {
      {{"https://a.example/rpc", "https://b.example"},
       2,
       R"({"rpcs":["https://a.example/rpc","https://b.example"],"agree":2})"},
      {{"https://a"}, 0, R"({"rpcs":["https://a"],"agree":0})"},
      {{"q\"b\\s\x01<&>", "é"},
       -1,
       "{\"rpcs\":[\"q\\\"b\\\\s\\u0001<&>\",\"\xC3\xA9\"],\"agree\":-1}"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const std::string dir = tmp.path() + "/x/state";
    const std::string path = dir + "/zarn_direct_chain";
    ASSERT_TRUE(SaveDirectChain(dir, c.providers, c.agree));
    EXPECT_EQ(read(path), c.want);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    const DirectChain back = LoadDirectChain(dir);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.providers, c.providers);
    EXPECT_EQ(back.agree, c.agree);
    ASSERT_TRUE(SaveDirectChain(dir, c.providers, c.agree));
    EXPECT_EQ(read(path), c.want);
    EXPECT_EQ(test::listDir(dir), Strings{"zarn_direct_chain"});
    // An empty list removes the file whatever the number is, since a list without entries counts
    // as no choice. The folder itself stays.
    ASSERT_TRUE(SaveDirectChain(dir, {}, 3));
    EXPECT_TRUE(test::listDir(dir).empty());
    EXPECT_FALSE(LoadDirectChain(dir).ok);
    EXPECT_TRUE(SaveDirectChain(dir, {}, 3));  // already gone
  }
  Blocked b;
  auto st = SaveDirectChain(b.dir, {"https://a"}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOTDIR) << st.error().message();
}

TEST(Texts, Lang) {
  // The tag is trimmed, lowered and cut at the first of "-", "_", "." or "@": "cs.CZ_x" gives "cs"
  // and "de@x_y" gives "de". What is left must be a supported language, otherwise the answer is
  // "en".
  const std::pair<std::string, std::string> cases[] = {
      {"", "en"},
      {"EN", "en"},
      {"  ru \n", "ru"},
      {"cs_CZ.UTF-8", "cs"},
      {"de_DE.UTF-8", "de"},
      {"pt-BR", "en"},
      {"pl-PL", "pl"},
      {"es_ES@euro", "es"},
      {"ru_RU.KOI8-R", "ru"},
      {"de@x_y", "de"},
      {"C", "en"},
      {"C.UTF-8", "en"},
      {"POSIX", "en"},
      {"english", "en"},
      {"fr_FR", "en"},
      {"-", "en"},
      {"cs.CZ_x", "cs"},
      {"Es-419", "es"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(Lang(tag), want) << quote(tag);
}

TEST(Texts, PiecesNoteInEveryLanguage) {
  const std::string en = PiecesNote("en");
  EXPECT_EQ(en,
            "For networks that cut a connection after its first few kilobytes: each file is "
            "fetched in pieces, every piece on its own connection, and handed to the browser "
            "whole. Leave it off where sites load normally \u2014 it only adds handshakes there. "
            "Works for http:// and padlocked https:// sites, not for those opened with a "
            "certificate warning. The numbers below apply to the automatic mode as well \u2014 it "
            "chooses WHEN to fetch in pieces, not how big they are. There the parallel count is a "
            "ceiling rather than a setting: the app starts with one connection and works up "
            "towards it until the network objects.");
  EXPECT_EQ(PiecesNote(""), en);
  EXPECT_EQ(PiecesNote("pt_BR"), en);
  // The set starts with the English text, so a language that falls back to English is caught just
  // like two languages sharing a text.
  std::set<std::string> seen{en};
  for (std::string lang : {"ru", "de", "es", "pl", "cs"}) {
    const std::string note = PiecesNote(lang);
    EXPECT_TRUE(seen.insert(note).second) << lang << " repeats another language";
    // Both schemes have to survive translation, since the note says which kinds of site the
    // setting works for.
    EXPECT_NE(note.find("http://"), std::string::npos) << lang;
    EXPECT_NE(note.find("https://"), std::string::npos) << lang;
    // A blank in front, upper case and a locale suffix, as in " RU_XX.UTF-8", must lead to the
    // same text.
    EXPECT_EQ(PiecesNote(" " + toUpper(lang) + "_XX.UTF-8"), note) << lang;
  }
}

TEST(Adaptors, WorkOnTheBoundStateFolder) {
  test::TempDir tmp;
  config::Client cfg;
  cfg.StateDir = tmp.path() + "/state";
  // The adaptors are created before StateDir changes. One that kept a reference to cfg would then
  // work in the other folder and fail the checks below.
  const auto loadChain = chainLoader(cfg);
  const auto saveChain = chainSaver(cfg);
  const auto load = piecesLoader(cfg);
  const auto save = piecesSaver(cfg);
  cfg.StateDir = tmp.path() + "/elsewhere";  // the adaptors keep their own copy

  DirectChain c = loadChain();
  EXPECT_FALSE(c.ok);
  // With nothing saved, the adaptor fills in the built-in providers, and ok stays false so that a
  // caller can tell them from a saved choice.
  EXPECT_EQ(c.providers, builtin::defaultProviders());
  EXPECT_EQ(c.providers.size(), 3u);
  EXPECT_EQ(c.agree, 0);

  ASSERT_TRUE(saveChain({"https://mine"}, 1));
  c = loadChain();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.providers, Strings{"https://mine"});
  EXPECT_EQ(c.agree, 1);
  ASSERT_TRUE(saveChain({}, 0));
  EXPECT_FALSE(loadChain().ok);

  // The loader passes on the stored numbers, here none, and does not put in the defaults that
  // piecesFor would choose for "auto".
  EXPECT_EQ(load(), (std::pair<std::string, Pieces>{"auto", off}));
  ASSERT_TRUE(save("off", {20000, 2, 10ms}));
  EXPECT_EQ(load(), (std::pair<std::string, Pieces>{"off", {20000, 2, 10ms}}));
  // The numbers are saved, yet mode "off" wins. Reading by the explicit path also shows that the
  // adaptor wrote to the first folder.
  EXPECT_EQ(piecesFor(tmp.path() + "/state"), off);
  EXPECT_FALSE(files::exists(tmp.path() + "/elsewhere"));
}

}  // namespace
}  // namespace fenra::clientflow
