/*
 * Joins folder and name and reports whether that marker file exists.
 */
#include "launcher/pid_file.hpp"

#include "common/files.hpp"

namespace fenra::launcher {

bool markerExists(const std::string& dir, std::string_view name) {
  return files::exists(files::join(dir, name));
}

}  // namespace fenra::launcher
