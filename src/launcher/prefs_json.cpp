/*
 * Turns JSON text into a JsonValue tree, finds and sets object members in it, and writes it back
 * as compact JSON. The recursive-descent Parser shares one read position and one error text among
 * its methods, and the first failure ends the parse. Objects hold sorted keys beside a parallel
 * list of values, which lookup, insertion and writing all depend on. Numbers keep their source
 * text throughout, while strings are held decoded and escaped again on output.
 */
#include "launcher/prefs_json.hpp"

#include "common/text.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <map>

namespace fenra::launcher {

namespace {

// The reader is our own because RapidJSON's refuses numbers beyond the range of a double (1e400,
// a 400-digit integer) even when asked to hand numbers over as text, and the browser's files
// must survive whole. RapidJSON writes the result, where the rest of the product writes its JSON
// with Boost.JSON: its writer takes a number's text as it is (RawValue), and it escapes control
// characters as the browser does ("\u001F"), where Boost.JSON's serializer holds numbers as
// int64 or double and writes "\u001f", so a rewritten file would differ in bytes the launcher
// never meant to change.

// Deeper documents are refused rather than risking the stack; the browser writes a few levels.
constexpr int maxDepth = 10000;

// Each parsing method starts at pos_ and leaves it just past what it consumed; false means err_ is
// set and the caller must return at once. pos_ never passes the end of s_, so the substr calls
// cannot throw and the size subtractions cannot wrap.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JsonValue> document() {
    JsonValue v;
    if (!value(v, 0)) return fail(Error(err_));
    skipSpace();
    // Only white space may follow the value: "{} x" fails here with offset 3.
    if (pos_ != s_.size()) {
      return fail(Error(format("invalid character %q after top-level value at offset %d",
                               s_.substr(pos_, 1), pos_)));
    }
    return v;
  }

 private:
  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string err_;

  bool bad(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool unexpected() {
    if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
    return bad(format("invalid character %q at offset %d", s_.substr(pos_, 1), pos_));
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool peekIs(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // The word is compared as a whole, so "nulp" is reported at its first letter; the extra letter
  // in "nullx" is left for the caller to refuse.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return unexpected();
    pos_ += word.size();
    return true;
  }
  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // depth counts the containers already open around this value. v must be fresh, since array
  // appends to its items without clearing them.
  bool value(JsonValue& v, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return unexpected();
    switch (s_[pos_]) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.type = JsonValue::Type::String;
        return string(v.text);
      case 't':
        v.type = JsonValue::Type::True;
        return literal("true");
      case 'f':
        v.type = JsonValue::Type::False;
        return literal("false");
      case 'n':
        v.type = JsonValue::Type::Null;
        return literal("null");
      default:
        v.type = JsonValue::Type::Number;
        return number(v.text);
    }
  }

  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)? — any size, kept as text.
  bool number(std::string& out) {
    const std::size_t start = pos_;
    if (peekIs('-')) ++pos_;
    // A leading 0 stands alone: in "012" the number ends after the 0 and the caller refuses the 1.
    if (peekIs('0')) {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return unexpected();
    }
    if (peekIs('.')) {
      ++pos_;
      if (!digit()) return unexpected();
      while (digit()) ++pos_;
    }
    if (peekIs('e') || peekIs('E')) {
      ++pos_;
      if (peekIs('+') || peekIs('-')) ++pos_;
      if (!digit()) return unexpected();
      while (digit()) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits from pos_, in either case: 00e9 gives 14 * 16 + 9 = 233.
  bool hex4(unsigned& out) {
    if (s_.size() - pos_ < 4) return bad("unexpected end of JSON input");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_];
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return bad(
            format("invalid character %q in \\u escape at offset %d", s_.substr(pos_, 1), pos_));
      }
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0 (overlong forms and surrogates refused).
  std::size_t utf8Length() const {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    const std::size_t left = s_.size() - pos_;
    const unsigned char c = at(0);
    // The bounds test comes first, so a sequence cut off by the end of the input is not read past
    // it.
    const auto cont = [&](std::size_t i) { return i < left && (at(i) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong two-byte forms, so the range begins at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After E0, a byte below A0 means a value that fits in two bytes; after ED, A0 and up means
      // a surrogate.
      if (c == 0xE0 && at(1) < 0xA0) return 0;
      if (c == 0xED && at(1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // After F0, a byte below 90 is overlong; after F4, 90 and up lies beyond 10FFFF, the last
      // code point.
      if (c == 0xF0 && at(1) < 0x90) return 0;
      if (c == 0xF4 && at(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    for (;;) {
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      // Where char is signed, bytes from 0x80 up would be negative and fail the control character
      // test below.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad(format("control character in string at offset %d", pos_));
      if (c >= 0x80) {
        const std::size_t n = utf8Length();
        if (n == 0) return bad(format("invalid UTF-8 in string at offset %d", pos_));
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (s_.substr(pos_, 2) != "\\u") {
              return bad(format("unpaired surrogate escape at offset %d", pos_));
            }
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return bad(format("unpaired surrogate escape at offset %d", pos_));
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return bad(format("unpaired surrogate escape at offset %d", pos_));
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the message names the letter after the backslash.
          --pos_;
          return bad(format("invalid escape %q at offset %d", s_.substr(pos_, 1), pos_));
      }
    }
  }

  bool array(JsonValue& v, int depth) {
    // The outermost container has depth 1, so 10000 levels pass and the next is refused before
    // recursing.
    if (depth > maxDepth) return bad("JSON nested too deeply");
    v.type = JsonValue::Type::Array;
    ++pos_;
    skipSpace();
    if (peekIs(']')) {
      ++pos_;
      return true;
    }
    // A comma demands another value, so "[1,]" fails at the bracket.
    for (;;) {
      v.items.emplace_back();
      if (!value(v.items.back(), depth)) return false;
      skipSpace();
      if (peekIs(',')) {
        ++pos_;
        continue;
      }
      if (peekIs(']')) {
        ++pos_;
        return true;
      }
      return unexpected();
    }
  }

  bool object(JsonValue& v, int depth) {
    if (depth > maxDepth) return bad("JSON nested too deeply");
    v.type = JsonValue::Type::Object;
    ++pos_;
    skipSpace();
    // Members as they come; a later repeat of a key replaces the earlier value.
    std::map<std::string, JsonValue> members;
    if (peekIs('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!peekIs('"')) return unexpected();
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (!peekIs(':')) return unexpected();
      ++pos_;
      JsonValue item;
      if (!value(item, depth)) return false;
      // {"b":1,"a":2,"b":3} leaves a = 2 and b = 3.
      members.insert_or_assign(std::move(key), std::move(item));
      skipSpace();
      if (peekIs(',')) {
        ++pos_;
        continue;
      }
      if (peekIs('}')) {
        ++pos_;
        break;
      }
      return unexpected();
    }
    // std::map orders keys by unsigned byte values, the order the file is written in.
    v.keys.reserve(members.size());
    v.items.reserve(members.size());
    for (auto& [k, item] : members) {
      // Map keys are const and must be copied; the values can be moved.
      v.keys.push_back(k);
      v.items.push_back(std::move(item));
    }
    return true;
  }
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Recurses once per nested level, so for a parsed tree maxDepth bounds the stack use here too.
void write(Writer& w, const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null:
      w.Null();
      break;
    case JsonValue::Type::False:
      w.Bool(false);
      break;
    case JsonValue::Type::True:
      w.Bool(true);
      break;
    case JsonValue::Type::Number:
      // The number's own text, unquoted (this RapidJSON's RawNumber would quote it).
      w.RawValue(v.text.data(), v.text.size(), rapidjson::kNumberType);
      break;
    case JsonValue::Type::String:
      w.String(v.text.data(), static_cast<rapidjson::SizeType>(v.text.size()));
      break;
    case JsonValue::Type::Object:
      w.StartObject();
      for (std::size_t i = 0; i < v.keys.size(); ++i) {
        w.Key(v.keys[i].data(), static_cast<rapidjson::SizeType>(v.keys[i].size()));
        write(w, v.items[i]);
      }
      w.EndObject();
      break;
    case JsonValue::Type::Array:
      w.StartArray();
      for (const auto& item : v.items) write(w, item);
      w.EndArray();
      break;
  }
}

}  // namespace

// Binary search, valid only while keys stay sorted. The pointer leads into items, so a later set
// that adds a key can invalidate it.
JsonValue* JsonValue::member(std::string_view key) {
  if (type != Type::Object) return nullptr;
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return nullptr;
  return &items[static_cast<std::size_t>(it - keys.begin())];
}

const JsonValue* JsonValue::member(std::string_view key) const {
  return const_cast<JsonValue*>(this)->member(key);
}

void JsonValue::set(std::string_view key, JsonValue v) {
  if (JsonValue* m = member(key)) {
    *m = std::move(v);
    return;
  }
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  // The index is taken before keys.insert invalidates the iterator; the same index in both lists
  // keeps each value beside its key.
  const auto at = it - keys.begin();
  keys.insert(it, std::string(key));
  items.insert(items.begin() + at, std::move(v));
}

Result<JsonValue> parseJson(std::string_view text) { return Parser(text).document(); }

std::string writeJson(const JsonValue& v) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  write(w, v);
  // The text belongs to buf, so it is copied out before buf is destroyed.
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace fenra::launcher
