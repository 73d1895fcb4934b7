/*
 * Keeps one process-wide spdlog logger behind an atomic shared pointer. Changing the destination
 * builds a complete new logger and swaps it in, while line takes its own reference and writes
 * without the mutex. A line already under way therefore finishes on the logger it loaded, and an
 * old file is closed once the last reference to it goes.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/text.hpp"

namespace fenra::logging {

namespace {

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("fenra", std::move(sink));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local));
  logger->set_level(spdlog::level::trace);
  // Every level triggers a flush, so a line does not wait in a buffer where a crash would lose it.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

struct Log {
  std::mutex mu;  // guards replacing the logger, not writing lines
  std::atomic<std::shared_ptr<spdlog::logger>> current{
      makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>())};
};

Log& theLog() {
  static auto* log = new Log();  // outlives every thread that may still log at exit
  return *log;
}

void replace(std::shared_ptr<spdlog::logger> next) {
  Log& log = theLog();
  std::shared_ptr<spdlog::logger> old;
  {
    std::lock_guard lock(log.mu);
    old = log.current.exchange(std::move(next));
  }
  // Flushed after the lock is released, so slow output does not hold up another replacement.
  if (old) old->flush();
}

}  // namespace

Status toFile(const std::string& path) {
  // Create with owner-only access first; the sink then truncates the file it finds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    // The sink's constructor throws when it cannot open the file; replace is then not reached and
    // the previous logger stays in use.
    replace(makeLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true)));
  } catch (const std::exception& e) {
    return fail(Error(format("open %s: %s", path, e.what())));
  }
  return {};
}

void discard() { replace(makeLogger(std::make_shared<spdlog::sinks::null_sink_mt>())); }

void toStderr() { replace(makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>())); }

void close() { discard(); }

void line(std::string_view text) {
  std::shared_ptr<spdlog::logger> logger = theLog().current.load();
  // The text is passed as an argument, not as the format, so braces inside it are printed as they
  // are.
  logger->info("{}", escapeControls(text));
}

}  // namespace fenra::logging
