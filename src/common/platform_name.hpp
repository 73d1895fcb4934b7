// The name of the operating system the program runs on, as the trust decisions know it.
#pragma once

#include <string_view>

namespace fenra {

// "linux", "darwin", "windows", "android", "freebsd"; "unknown" elsewhere.
constexpr std::string_view platformName() {
#if defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

}  // namespace fenra
