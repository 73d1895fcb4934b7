#include "altls/pages/preview_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <filesystem>

#include "common/async.hpp"

namespace fenra::pages {
namespace {

// Opens the folder and takes its lock without waiting; -1 when either fails. Its owner and the
// browser runs in it share the lock; a sweep takes it alone, so only once all of them are gone.
int claim(const std::string& path, int how) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, how | LOCK_NB) != 0) {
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
    const int fd = claim(path, LOCK_SH);
    if (fd >= 0 && sameFolder(fd, path)) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return fail(Error::fromErrno("pipe", path, err));
      }
      return std::unique_ptr<PreviewFolder>(
          new PreviewFolder(std::move(path), fd, files::Fd(ends[1]), files::Fd(ends[0])));
    }
    const int err = fd < 0 ? errno : EAGAIN;
    if (fd >= 0) ::close(fd);
    if (attempt == 3) return fail(Error::fromErrno("lock", path, err));
  }
}

PreviewFolder::~PreviewFolder() {
  // A run's processes that still live hold the lock as well, so the owner cannot take it alone.
  if (!removed_ && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove();
  ::close(fd_);
}

void PreviewFolder::remove() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  removed_ = true;
}

asio::awaitable<bool> PreviewFolder::letGo(std::chrono::milliseconds limit) {
  hold_.reset();
  if (released_.get() < 0) co_return true;
  // A browser killed at its limit is still ending when its run returns: its processes go a
  // little later, and until they have, something of them may still write into the folder.
  asio::posix::stream_descriptor released(co_await asio::this_coro::executor, released_.release());
  Waits waits(released.get_executor());
  waits.expiresAt(Context::Clock::now() + limit);
  // Nobody is meant to write into the pipe; whatever a process does write is read and dropped.
  char drop[256];
  for (;;) {
    auto [ec, n] = co_await waits.run(Context::background(), [&](auto tok) {
      return released.async_read_some(asio::buffer(drop), tok);
    });
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;  // the limit, or the executor's end
  }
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
    const int fd = claim(path, LOCK_EX);
    if (fd < 0) continue;  // its owner or a browser of it is alive (or it is not ours to open)
    std::error_code rm;
    if (sameFolder(fd, path) && std::filesystem::remove_all(path, rm) > 0 && !rm) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace fenra::pages
