// The browser's preference files as a JSON tree that keeps every number's text exactly as
// written, so rewriting a file changes nothing but what the launcher meant to change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fenra::launcher {

struct JsonValue {
  enum class Type { Null, False, True, Number, String, Object, Array };
  Type type = Type::Null;
  // A number's text as written, or a string's decoded UTF-8.
  std::string text;
  // Object members in sorted key order (byte order, each key once), or array elements.
  std::vector<std::string> keys;
  std::vector<JsonValue> items;

  // The member of that name, or nothing.
  JsonValue* member(std::string_view key);
  const JsonValue* member(std::string_view key) const;
  // Sets the member, keeping the sorted order.
  void set(std::string_view key, JsonValue v);
};

// Decodes one JSON document (RFC 8259, UTF-8, no byte-order mark). Numbers keep their text,
// whatever their size; a repeated object key keeps its last value. Invalid UTF-8, unpaired
// surrogate escapes and nesting deeper than 10000 levels are errors.
Result<JsonValue> parseJson(std::string_view text);

// Compact JSON: members in sorted key order, numbers as read, strings escaped only where JSON
// requires it (quote, backslash, control characters); "<", ">" and "&" are written as they are.
std::string writeJson(const JsonValue& v);

}  // namespace fenra::launcher
