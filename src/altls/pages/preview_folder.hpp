// The temporary folder of one picture: "fenra-preview-" and a random suffix in the system's
// temporary folder, claimed by an advisory lock on the folder itself for as long as its owner
// lives. The kernel lets such a lock go when the process that took it ends, however it ends, so
// a folder whose lock another process can take is one whose owner is gone: a process id in the
// name would not say that, since ids are used again. The browser runs in the folder hold the
// lock as well (shared with the owner), so a folder is not taken from a browser that outlived
// its owner; such a browser still ends at its limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fenra::pages {

inline constexpr std::string_view previewFolderPrefix = "fenra-preview-";

class PreviewFolder {
 public:
  // Makes and claims a new folder under dir.
  static Result<std::unique_ptr<PreviewFolder>> make(const std::string& dir);
  // Removes the folder and everything in it, then lets the claim go.
  ~PreviewFolder();
  PreviewFolder(const PreviewFolder&) = delete;
  PreviewFolder& operator=(const PreviewFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  PreviewFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Removes the preview folders under dir that belong to this user and that no living process
// claims; returns how many it removed.
std::size_t removeLeftPreviews(const std::string& dir);

}  // namespace fenra::pages
