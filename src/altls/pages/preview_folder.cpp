#include "altls/pages/preview_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/files.hpp"

namespace fenra::pages {
namespace {

// Opens the folder and takes its lock without waiting; -1 when either fails.
int claim(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sameFolder(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<std::unique_ptr<PreviewFolder>> PreviewFolder::make(const std::string& dir) {
  // A sweep of another start may hold a new folder's lock, or have removed the folder, in the
  // moment between its making and its claim: that folder is given up and another one made.
  for (int attempt = 1;; ++attempt) {
    std::string path = files::join(dir, std::string(previewFolderPrefix) + "XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return fail(Error::fromErrno("mkdtemp", path, errno));
    const int fd = claim(path);
    if (fd >= 0 && sameFolder(fd, path)) {
      return std::unique_ptr<PreviewFolder>(new PreviewFolder(std::move(path), fd));
    }
    const int err = fd < 0 ? errno : EAGAIN;
    if (fd >= 0) ::close(fd);
    if (attempt == 3) return fail(Error::fromErrno("lock", path, err));
  }
}

PreviewFolder::~PreviewFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  ::close(fd_);
}

std::size_t removeLeftPreviews(const std::string& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(previewFolderPrefix)) continue;
    const std::string path = e.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    const int fd = claim(path);
    if (fd < 0) continue;  // its owner is alive (or it is not ours to open)
    std::error_code rm;
    if (sameFolder(fd, path) && std::filesystem::remove_all(path, rm) > 0 && !rm) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace fenra::pages
