// The temporary folder of one picture: "fenra-preview-" and a random suffix in the system's
// temporary folder, claimed by an advisory lock on the folder itself for as long as its owner
// lives. The kernel lets such a lock go when the process that took it ends, however it ends, so
// a folder whose lock another process can take is one whose owner is gone: a process id in the
// name would not say that, since ids are used again. The browser runs in the folder hold the
// lock as well (shared with the owner), so a folder is not taken from a browser that outlived
// its owner; such a browser still ends at its limit.
//
// The owner learns that the runs have let the folder go from a pipe: each run is handed its
// write end just as it takes the lock (flock(1) holds the lock and hands it to the program it
// starts, as it hands the pipe), so the processes that hold the one hold the other. Its read end
// comes to its end once the last of them is gone, which the owner awaits on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"

namespace fenra::pages {

inline constexpr std::string_view previewFolderPrefix = "fenra-preview-";

// How long the processes of a browser ended at its limit may keep its folder; one that keeps it
// longer loses it. The processes of a killed run let it go within milliseconds.
inline constexpr auto previewLetGoLimit = std::chrono::seconds(5);

class PreviewFolder {
 public:
  // Makes and claims a new folder under dir.
  static Result<std::unique_ptr<PreviewFolder>> make(const std::string& dir);
  // Lets the claim go, after removing the folder unless remove() did or a browser run still
  // holds it: such a folder is left for a later start's sweep.
  ~PreviewFolder();
  PreviewFolder(const PreviewFolder&) = delete;
  PreviewFolder& operator=(const PreviewFolder&) = delete;

  const std::string& path() const { return path_; }

  // The descriptor each browser run in the folder is handed (SpawnOptions::passFd); whoever
  // takes it closes it once the last run has started.
  files::Fd takeHold() { return std::move(hold_); }
  // Waits on the caller's executor until every process handed the hold has ended, or until the
  // limit has passed; says whether they all ended. Once, after the hold was closed here.
  boost::asio::awaitable<bool> letGo(std::chrono::milliseconds limit);
  // Removes the folder and everything in it, whoever still holds it. It blocks while it walks
  // the folder, which takes tens of milliseconds for a browser's profile.
  void remove();

 private:
  PreviewFolder(std::string path, int fd, files::Fd hold, files::Fd released)
      : path_(std::move(path)), fd_(fd), hold_(std::move(hold)), released_(std::move(released)) {}
  std::string path_;
  int fd_;
  files::Fd hold_;      // the pipe's write end, until it is taken
  files::Fd released_;  // its read end
  bool removed_ = false;
};

// Removes the preview folders under dir that belong to this user and that no living process
// claims; returns how many it removed.
std::size_t removeLeftPreviews(const std::string& dir);

}  // namespace fenra::pages
