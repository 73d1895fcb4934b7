#include "config/state_move.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "config/config.hpp"

namespace fenra::config {

namespace {

namespace fs = std::filesystem;

// The pid in the launcher's pid file at the old place when that process still runs.
std::optional<pid_t> liveLauncher(const fs::path& folder) {
  const auto pid = files::readPid((folder / "launcher.pid").string());
  if (pid && (::kill(*pid, 0) == 0 || errno == EPERM)) return pid;
  return std::nullopt;
}

// Moves one entry whole to a place that does not exist yet; the error's text when it could not.
// Across file systems a rename cannot work: the entry is copied beside its new place first and
// renamed into it, so that a copy cut short is never taken for the state.
std::optional<std::string> moveEntry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return std::nullopt;
  if (ec != std::errc::cross_device_link) return ec.message();
  const fs::path part = to.string() + ".moving";
  std::error_code ignored;
  fs::remove_all(part, ignored);
  fs::copy(from, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    fs::remove_all(part, ignored);
    return ec.message();
  }
  // What cannot be removed stays at the old place as a copy; the new one is the one in use.
  fs::remove_all(from, ignored);
  return std::nullopt;
}

std::vector<fs::path> entriesOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

struct Merge {
  std::vector<std::string> kept;    // left at the old place: the new folder has its own
  std::vector<std::string> failed;  // "name: error"
};

// Every entry of from that to lacks goes over; core/ (the authority and the settings) is
// merged entry by entry, so that a new folder made before the move still gets the old
// authority when it has none of its own.
void mergeInto(const fs::path& from, const fs::path& to, const std::string& prefix, Merge& out) {
  for (const auto& entry : entriesOf(from)) {
    const std::string name = prefix + entry.filename().string();
    const fs::path target = to / entry.filename();
    std::error_code ec;
    if (!present(target)) {
      if (auto err = moveEntry(entry, target)) out.failed.push_back(name + ": " + *err);
    } else if (prefix.empty() && entry.filename() == "core" && fs::is_directory(entry, ec) &&
               fs::is_directory(target, ec)) {
      mergeInto(entry, target, name + "/", out);
      fs::remove(entry, ec);  // only when it is empty now
    } else {
      out.kept.push_back(name);
    }
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

FolderMove moveLauncherFolder(const std::string& fromText, const std::string& toText) {
  const fs::path from(fromText), to(toText);
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  if (const auto pid = liveLauncher(from)) {
    return {format("the folder %s is in use by a running launcher (pid %d): it moves to %s at "
                   "the next start",
                   fromText, static_cast<int>(*pid), toText),
            true};
  }
  if (auto st = files::makeDirs(to.parent_path().string()); !st) {
    return {
        format("could not move %s to %s: %v; it stays where it is", fromText, toText, st.error()),
        true};
  }
  if (!present(to)) {
    if (auto err = moveEntry(from, to)) {
      return {format("could not move %s to %s: %s; it stays where it is", fromText, toText, *err),
              true};
    }
    return {format("moved %s to %s, where cache cleaning leaves it alone", fromText, toText)};
  }
  Merge merge;
  mergeInto(from, to, "", merge);
  fs::remove(from, ec);  // only when it is empty now
  std::string line =
      format("moved %s to %s, where cache cleaning leaves it alone", fromText, toText);
  if (!merge.kept.empty()) {
    line += "; left at the old place, since the new folder has its own: " + joined(merge.kept);
  }
  if (!merge.failed.empty()) line += "; could not move " + joined(merge.failed);
  return {line, !merge.failed.empty()};
}

FolderMove moveOldLauncherFolder() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && *v != '\0') return {};
  const std::string data = dataHome();
  const std::string cache = cacheHome();
  if (data.empty() || cache.empty()) return {};
  const std::string from = files::join(cache, productFolder);
  const std::string to = files::join(data, productFolder);
  if (fs::path(from).lexically_normal() == fs::path(to).lexically_normal()) return {};
  return moveLauncherFolder(from, to);
}

}  // namespace fenra::config
