// Pictures of sites' front pages, taken on this device by a headless run of the Chromium beside
// the launcher, through the bridge itself, each in a fresh profile that is removed afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "altls/pages/preview_folder.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/slot_count.hpp"
#include "common/spawn.hpp"

namespace fenra::pages {

inline constexpr auto previewRunLimit = std::chrono::seconds(25);
inline constexpr std::size_t maxPreviewBytes = 8 * 1024 * 1024;
inline constexpr std::size_t previewCacheNames = 256;
inline constexpr std::size_t previewCacheBytes = 64 * 1024 * 1024;
inline constexpr std::size_t previewBrowsersAtOnce = 2;
// Runs of one picture behind a proxy login, in the same profile and within the one limit.
inline constexpr int previewRunsBehindLogin = 3;
inline constexpr auto previewKeptFor = std::chrono::minutes(30);
inline constexpr auto previewFailureKeptFor = std::chrono::minutes(2);

struct previewShot {
  std::string png;
  std::optional<Error> err;
  Instant at{};
};

// One per service; shared by all preview requests.
class Previewer {
 public:
  std::string Browser;  // the Chromium executable to run headless
  std::string Proxy;    // host:port of the bridge's HTTP proxy front
  std::string SPKI;     // the proxy authority's SPKI digests, joined by ","
  // The proxy front's credentials when it demands them. A browser takes none on its command
  // line, so each run gets a small extension of its own that answers the proxy's challenge with
  // them, and nothing else.
  std::string ProxyUser;
  std::string ProxyPass;
  NowFn Now;
  // How long one run may take before the browser is killed.
  std::chrono::milliseconds Limit = previewRunLimit;
  // How long the processes of a run may keep its folder once the run is over.
  std::chrono::milliseconds LetGoLimit = previewLetGoLimit;
  // Runs the browser; runProgram when empty (tests put a counting wrapper here).
  PassingRunner Run;

  // A remembered or fresh picture of "https://" + name + "/".
  boost::asio::awaitable<Result<std::string>> Shot(const Context& ctx, std::string name);
  // Runs the browser in a folder of its own, on a thread of its own (the run blocks while it
  // waits); the folder is gone when it returns.
  boost::asio::awaitable<Result<std::string>> take(const Context& ctx, std::string name);

  // The browser's arguments for one shot into the folder.
  std::vector<std::string> arguments(const std::string& folder, const std::string& name) const;
  // Writes the extension that gives the proxy credentials, when there are any, into the folder.
  Status writeProxyLogin(const std::string& folder) const;
  // Writes the profile's settings (downloads refused, WebRTC through the proxy only).
  Status writeProfile(const std::string& folder) const;
  // The bytes of the pictures remembered now.
  std::size_t rememberedBytes();

 private:
  // Stores an outcome: the whole table goes at previewCacheNames names, the oldest pictures
  // when their bytes would pass previewCacheBytes.
  void remember(const std::string& name, const Result<std::string>& shot);

  std::mutex mu;
  std::map<std::string, previewShot> cache;
  std::size_t cachedBytes = 0;  // of the pictures in cache, at most previewCacheBytes
  // The browsers running, at most previewBrowsersAtOnce; the requests waiting for one to end
  // are woken on their own executors.
  std::shared_ptr<SlotCount> browsers = std::make_shared<SlotCount>(previewBrowsersAtOnce);
};

// The error kind of a device without a preview browser.
Error noPreviewBrowser();

}  // namespace fenra::pages
