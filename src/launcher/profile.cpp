/*
 * Prepares what a Chromium browser is started with: which pages to open, which toolbar buttons are
 * pinned, and the argument list. Preference files are read whole and parsed into a JsonValue tree.
 * The start-page choice only looks at that tree, while pinning edits it and writes it back through
 * a temporary file. No state is kept between calls, so each call sees the files as they are then.
 * The page list from startURLs has the form chromiumArgs takes as its last arguments.
 */
#include "launcher/profile.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "config/builtin.hpp"
#include "launcher/prefs_json.hpp"

namespace fenra::launcher {

namespace {

using Type = JsonValue::Type;

// An integer literal that fits 64 bits; fractions, exponents and overflow are not integers.
std::optional<long long> integerOf(const std::string& text) {
  long long v = 0;
  // Parsing stops at the first character that cannot belong to an integer, so for "4.0" end points
  // at the dot and the comparison below rejects it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string dirOf(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result is never empty for
  // these.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string extensionIdFromKey(std::string_view base64Key) {
  const auto der = base64Decode(base64Key);
  // Without the empty check, a key that decodes to no bytes would get the id of the hash of
  // nothing.
  if (!der || der->empty()) return {};
  const std::string hex = sha256Hex(*der).substr(0, 32);
  std::string id;
  for (const char c : hex) {
    // Digits 0-9 become a-j and hex letters a-f become k-p, so "09af" turns into "ajkp"; this
    // counts on lower-case hex.
    id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  return id;
}

std::string checkPageURL() { return "https://" + std::string(builtin::checkHost) + "/"; }

std::optional<long long> restoreOnStartup(const std::string& file) {
  const auto text = files::readFile(file);
  if (!text) return std::nullopt;
  const auto doc = parseJson(*text);
  if (!doc || doc->type == Type::Null) return std::nullopt;
  if (doc->type != Type::Object) return std::nullopt;
  const JsonValue* session = doc->member("session");
  if (session == nullptr || session->type == Type::Null) return std::nullopt;
  if (session->type != Type::Object) return std::nullopt;
  const JsonValue* restore = session->member("restore_on_startup");
  if (restore == nullptr || restore->type != Type::Number) return std::nullopt;
  return integerOf(restore->text);
}

std::vector<std::string> startURLs(const std::string& profileDir) {
  const std::string folder = files::join(profileDir, "Default");
  for (const char* name : {"Secure Preferences", "Preferences"}) {
    // The first file that yields an integer decides, whatever its value: 5 in the first opens the
    // check page even if the second holds 1.
    if (const auto v = restoreOnStartup(files::join(folder, name))) {
      if (*v == 1 || *v == 4) return {};
      return {checkPageURL()};
    }
  }
  return {checkPageURL()};
}

Status pinExtension(const std::string& file, std::string_view id, bool atEnd) {
  std::string text = "{}";
  if (auto read = files::readFile(file)) {
    text = std::move(*read);
  } else if (read.error().sysErrno() != ENOENT) {
    return fail(read.error());
  }
  auto doc = parseJson(text);
  if (!doc) return fail(errorf("unreadable preferences: %w", doc.error()));
  if (doc->type != Type::Object) {
    return fail(errorf("unreadable preferences: %w", Error("the document is not a JSON object")));
  }

  // The edit works on copies; a member that is missing or of another type starts as an empty
  // object or array.
  JsonValue extensions;
  extensions.type = Type::Object;
  if (const JsonValue* e = doc->member("extensions"); e != nullptr && e->type == Type::Object) {
    extensions = *e;
  }
  JsonValue pinned;
  pinned.type = Type::Array;
  if (const JsonValue* p = extensions.member("pinned_extensions");
      p != nullptr && p->type == Type::Array) {
    pinned = *p;
  }
  for (const auto& item : pinned.items) {
    if (item.type == Type::String && item.text == id) return {};
  }
  JsonValue entry;
  entry.type = Type::String;
  entry.text = id;
  if (atEnd) {
    pinned.items.push_back(std::move(entry));
  } else {
    pinned.items.insert(pinned.items.begin(), std::move(entry));
  }
  // The inner list goes in first, because extensions is moved into the document next.
  extensions.set("pinned_extensions", std::move(pinned));
  doc->set("extensions", std::move(extensions));
  const std::string out = writeJson(*doc);

  if (auto st = files::makeDirs(dirOf(file)); !st) return st;
  // Being in the same folder keeps the temporary file on the same file system, which rename needs.
  const std::string tmp = file + ".fenra-tmp";
  if (auto st = files::writeFile(tmp, out); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("rename", tmp, err));
  }
  return {};
}

std::vector<std::string> chromiumArgs(const std::string& pac,
                                      const std::vector<std::string>& keyDigests,
                                      const std::vector<std::string>& startPages, const Layout& l) {
  std::vector<std::string> args{"--user-data-dir=" + l.profileDir, "--proxy-pac-url=" + pac};
  if (!keyDigests.empty()) {
    std::string list;
    for (const auto& d : keyDigests) {
      if (!list.empty()) list += ',';
      list += d;
    }
    args.push_back("--ignore-certificate-errors-spki-list=" + list);
    args.emplace_back("--test-type");
  }
  args.emplace_back("--no-first-run");
  args.emplace_back("--no-default-browser-check");
  const bool webStore =
      !l.webStoreDir.empty() && files::exists(files::join(l.webStoreDir, "manifest.json"));
  if (webStore) args.emplace_back("--extension-mime-request-handling=always-prompt-for-install");
  // Both folders share one comma-separated switch, as Chromium keeps only the last value of a
  // repeated one.
  std::string load = "--load-extension=" + l.extensionDir;
  if (webStore) load += "," + l.webStoreDir;
  args.push_back(std::move(load));
  args.insert(args.end(), startPages.begin(), startPages.end());
  return args;
}

}  // namespace fenra::launcher
