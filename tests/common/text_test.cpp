/*
 * Checks the text helpers: taking host names and ports apart, matching zones, validating names,
 * escaping and cutting text from outside, and the digests and encodings. Most tests are tables
 * walked by one loop, with the input or wanted text printed on failure. Some check a pair of
 * functions against each other, as when a joined host and port is split again. The shell quoting
 * test runs a real shell and compares what it prints.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "support/process.hpp"

namespace fenra {
namespace {

TEST(HostOnly, Normalises) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The port has to go before the trailing dot: "shop.zarn.:8443" first becomes "shop.zarn." and
  // then "shop.zarn". An empty port, as in "SHOP.ZARN:", is cut as well. "::1" has several colons
  // and no brackets, so it is not read as host and port and stays whole.
  const Case cases[] = {
      {"Shop.Zarn", "shop.zarn"},
      {"  shop.zarn  ", "shop.zarn"},
      {"shop.zarn:443", "shop.zarn"},
      {"shop.zarn.", "shop.zarn"},
      {"shop.zarn.:8443", "shop.zarn"},
      {"shop.zarn..", "shop.zarn."},  // only one dot goes
      {"10.1.2.3:80", "10.1.2.3"},
      {"[::1]:443", "::1"},
      {"[::1]", "[::1]"},  // no port: the brackets stay
      {"::1", "::1"},
      {"SHOP.ZARN:", "shop.zarn"},
      {"", ""},
      {"\t\n", ""},
      {".", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
}

TEST(SplitHostPort, RejectsWhatIsNotHostAndPort) {
  std::string h;
  std::string p;
  EXPECT_TRUE(splitHostPort("[fe80::1]:8080", h, p));
  EXPECT_EQ(h, "fe80::1");
  EXPECT_EQ(p, "8080");
  // Each of these fails in its own way: no port, too many colons without brackets, text after the
  // bracket that is no port, a bracket never closed, one never opened, and brackets within the
  // port.
  for (std::string_view bad : {"a", "a:b:c", "[::1]x", "[::1", "a]:1", "[a]:[1]"}) {
    EXPECT_FALSE(splitHostPort(bad, h, p)) << bad;
  }
}

TEST(Text, InZones) {
  const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};
  struct Case {
    std::string name;
    bool in;
  } cases[] = {
      {"zarn", true},   {"site.zarn", true},   {"a.b.site.ZARN.", true}, {" Site.Zrn:443 ", true},
      {"xzarn", false}, {"site.zarnx", false}, {"zarn.example", false},  {"", false},
      {".", false},     {"[::1]:443", false},  {"fenra.", true},         {"home.fenra", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inZones(c.name, builtIn), c.in) << c.name;
  // Empty zones are skipped, zones are compared in host-only form.
  EXPECT_FALSE(inZones("site.zarn", {"", " "}));
  EXPECT_TRUE(inZones("site.abc", {"", "ABC."}));
  EXPECT_FALSE(inZones("xabc", {"abc"}));
}

// Joining and splitting again gives the parts back, an IPv6 address in brackets.
TEST(Text, JoinHostPort) {
  struct Case {
    std::string_view host, port, joined;
  } cases[] = {
      {"site.zarn", "443", "site.zarn:443"},
      {"127.0.0.1", "80", "127.0.0.1:80"},
      {"::1", "8443", "[::1]:8443"},
      {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
  };
  for (const auto& c : cases) {
    const std::string joined = joinHostPort(c.host, c.port);
    EXPECT_EQ(joined, c.joined);
    std::string host, port;
    ASSERT_TRUE(splitHostPort(joined, host, port)) << joined;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // Without brackets the last part of "::1" could be taken for a port. A name has no colon and
  // needs none.
  EXPECT_EQ(bracketHost("::1"), "[::1]");
  EXPECT_EQ(bracketHost("site.zarn"), "site.zarn");
}

TEST(Text, FieldsAndSplit) {
  // fields treats a run of white space as one gap and gives no empty parts, while splitOn keeps
  // the empty part between two separators.
  EXPECT_EQ(fields("  3\t1  1\n ab "), (std::vector<std::string_view>{"3", "1", "1", "ab"}));
  EXPECT_TRUE(fields(" \t").empty());
  EXPECT_EQ(splitOn("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(Text, ValidHostNames) {
  // 63 characters is the longest label DNS allows, and 64 is tried below in a name that is
  // otherwise short.
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more characters make 189 + 3 + 61 = 253, the longest
  // name accepted. One more 'c' gives 254 while the last label is only 62 long, so that case fails
  // on the total length alone.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"shop.zarn", true},
      {"Shop-1.zarn", true},
      {"_443._tcp.shop.zarn", true},
      {"zarn", true},
      {"127.0.0.1", true},
      {label63 + ".zarn", true},
      {long253, true},
      {"", false},
      {"*.zarn", false},
      {"user@shop.zarn", false},
      {"example.com/.zarn", false},
      {"x.zarn\n2099/01/01 00:00:00 zarn-internet: bank.zarn verified", false},
      {"shop..zarn", false},
      {".shop.zarn", false},
      {"shop.zarn.", false},  // names reach the check in their host-only form
      {"shop zarn", false},
      {"sh\xc3\xb6p.zarn", false},
      {"[::1]", false},
      {std::string("a\0b.zarn", 8), false},
      {std::string(64, 'a') + ".zarn", false},
      {long253 + "c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHostName(c.name), c.valid) << c.name;
}

TEST(Text, EscapeControlsKeepsOutsideTextOnOneLine) {
  EXPECT_EQ(escapeControls("plain text, \"quoted\" \\ as is"), "plain text, \"quoted\" \\ as is");
  EXPECT_EQ(escapeControls("a\nb\rc\td"), "a\\nb\\rc\\td");
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  EXPECT_EQ(escapeControls(std::string("\0\x1b\x7f", 3)), "\\x00\\x1b\\x7f");
  EXPECT_EQ(escapeControls("h\xc3\xa9"), "h\xc3\xa9");  // UTF-8 stays as it is
}

// Bytes from outside are shown as received where they are whole UTF-8, and as U+FFFD byte by
// byte where they are not (controls too when asked).
TEST(Text, ReplaceInvalidUtf8) {
  // U+FFFD itself, written as its three UTF-8 bytes.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    bool controls;
    std::string out;
  };
  // e2 announces three bytes, so e2 82 is incomplete and each of its two bytes gets its own
  // U+FFFD. A broken start does not swallow what follows: after c3 the "(" is kept. The flag
  // decides about tab, NUL and 7f, which pass when it is false and are replaced when it is true.
  const std::vector<Case> cases = {
      {"plain", false, "plain"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false, "a" + fffd + "b"},         // not a lead byte
      {"\xe2\x82", false, fffd + fffd},  // cut short at the end
      {"\xc3(", false, fffd + "("},      // a lead byte without its follower
      {"\x80\x80", false, fffd + fffd},  // followers alone
      {std::string("a\tb\0\x7f", 5), false, std::string("a\tb\0\x7f", 5)},
      {std::string("a\tb\0\x7f", 5), true, "a" + fffd + "b" + fffd + fffd},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceInvalidUtf8(c.in, c.controls), c.out) << c.in;
}

// The three readers of escaped text want different forms; each byte class in each style.
TEST(Text, EscapeStylesDifferWhereTheirReadersDo) {
  struct Case {
    std::string in;
    std::string log, json, quoted;
  };
  const Case cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"\"", "\"", R"(\")", R"(\")"},
      {"\\", "\\", R"(\\)", R"(\\)"},
      {"\n\r\t", R"(\n\r\t)", R"(\n\r\t)", R"(\n\r\t)"},
      {"\a\b\f\v", R"(\x07\x08\x0c\x0b)", R"(\u0007\u0008\u000c\u000b)", R"(\a\b\f\v)"},
      {std::string("\0\x1b", 2), R"(\x00\x1b)", R"(\u0000\u001b)", R"(\x00\x1b)"},
      {"\x7f", R"(\x7f)", "\x7f", R"(\x7f)"},
      {"\xc3\xa9\xff", "\xc3\xa9\xff", "\xc3\xa9\xff", "\xc3\xa9\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in, Escapes::log), c.log) << c.log;
    EXPECT_EQ(escapeControls(c.in, Escapes::json), c.json) << c.json;
    EXPECT_EQ(escapeControls(c.in, Escapes::quoted), c.quoted) << c.quoted;
  }
}

TEST(Text, CutOutsideKeepsAShortMarkedStart) {
  // 300 bytes is the most that is kept whole, and 301 are cut. When the bound falls inside a
  // character the cut moves back to its start: 298 letters and a three-byte character make 301
  // bytes, and 298 are kept.
  const std::string a300(300, 'a');
  const std::string cut = "\u2026 (cut: ";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"rate limited", "rate limited"},
      {a300, a300},
      {a300 + "b", a300 + cut + "301 bytes in all)"},
      // Never half a character: "\u00e9" is two bytes, "\u20ac" three, U+1F600 four.
      {std::string(299, 'a') + "\u00e9", std::string(299, 'a') + cut + "301 bytes in all)"},
      {std::string(298, 'a') + "\u20ac", std::string(298, 'a') + cut + "301 bytes in all)"},
      {std::string(299, 'a') + "\U0001F600", std::string(299, 'a') + cut + "303 bytes in all)"},
      // Continuation bytes with no start are cut where the bound is, after three steps back.
      {std::string(400, '\x80'), std::string(297, '\x80') + cut + "400 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutOutside(c.in), c.want) << c.in.size();
  // The number in the mark is the size of the whole input, here 1 << 20 = 1048576, and not of the
  // part kept.
  EXPECT_EQ(cutOutside(std::string(1 << 20, 'E')),
            std::string(300, 'E') + cut + "1048576 bytes in all)");
}

TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexUpper(sha1("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Three bytes make four characters, and shorter input is padded to four: one byte gets two '='
  // signs, two bytes get one, and three get none.
  EXPECT_EQ(base64Std(""), "");
  EXPECT_EQ(base64Std("f"), "Zg==");
  EXPECT_EQ(base64Std("fo"), "Zm8=");
  EXPECT_EQ(base64Std("foo"), "Zm9v");
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  EXPECT_EQ(base64Decode("Zm9v"), "foo");
  // Padding may stand only at the end, and the next input has three characters, which is no whole
  // group of four.
  EXPECT_FALSE(base64Decode("Zm=v"));
  EXPECT_FALSE(base64Decode("Zm9"));
  EXPECT_EQ(hexDecode("0aFf"), std::string("\x0a\xff", 2));
  // Two digits make a byte, so an odd count is refused, as are characters that are no hex digits.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  // The digit boundaries of both cases, and the characters just beside them.
  const std::pair<char, int> digits[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},  {'F', 15},    {'/', -1}, {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1}, {' ', -1}, {'x', -1}};
  // The character is printed as a number because several of them are not printable. '\xff' is
  // negative where char is signed, so hexValue must not use it unconverted as an index.
  for (const auto& [c, want] : digits) EXPECT_EQ(hexValue(c), want) << int(c);
  const std::string r1 = randomHex(16);
  const std::string r2 = randomHex(16);
  // The argument counts bytes, and each byte gives two digits, so 16 becomes 32.
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);
}

// A command shown for pasting must pass each word to the program exactly, whatever it holds.
TEST(ShellQuote, AShellGivesTheTextBackExactly) {
  for (const std::string text :
       {"", "plain", "it's", "'", "''", "$(id) `id` $HOME \\ \"q\" * ;|&", "-n", "line\nbreak"}) {
    SCOPED_TRACE(text);
    // The shell removes the quoting and printf %s writes the word without interpreting it, so the
    // output equals the text only if the quoting kept every character. An unquoted $HOME or *
    // would be expanded, and a line break would end the command.
    const auto ran = test::runProgram({"sh", "-c", "printf %s " + shellQuote(text)});
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_EQ(ran.output, text);
  }
}

}  // namespace
}  // namespace fenra
