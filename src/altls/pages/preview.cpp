#include "altls/pages/preview.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "altls/pages/preview_folder.hpp"
#include "common/async.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace fenra::pages {
namespace {

// What a thread leaves for the request that started it: plain state, no asio object, since the
// thread may finish after the service and its io_context are gone. The thread says it is done
// through an eventfd, which its request waits on with a descriptor of its own.
template <typename R>
struct ThreadOutcome {
  std::mutex mu;
  std::optional<R> result;
  files::Fd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Calls fn on a thread of its own; what it will leave, or nothing when no thread could start.
template <typename Fn>
auto onOwnThread(Fn fn) -> std::shared_ptr<ThreadOutcome<decltype(fn())>> {
  using R = decltype(fn());
  auto outcome = std::make_shared<ThreadOutcome<R>>();
  if (outcome->ready.get() < 0) return nullptr;
  try {
    std::thread([outcome, fn = std::move(fn)]() mutable {
      R r = fn();
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(r);
      (void)::eventfd_write(outcome->ready.get(), 1);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return outcome;
}

// Waits on this executor for what the thread leaves; nothing when there is no thread or the wait
// ends first (its executor goes). Not bound to a context: the thread's own waits are.
template <typename R>
asio::awaitable<std::optional<R>> outcomeOf(std::shared_ptr<ThreadOutcome<R>> outcome) {
  const int readyFd = outcome ? ::dup(outcome->ready.get()) : -1;
  if (readyFd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, readyFd);
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->result) co_return std::move(outcome->result);
    }
    auto [ec] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

// The profile's own settings, written before the browser first starts in it. A page may start
// a download (an <a download> it clicks itself needs no user), which would otherwise go to the
// user's Downloads folder and stay there: downloads are refused, and the folder they would use
// is the preview's own. WebRTC would send UDP past the proxy to any address, loopback and the
// local network among them: it may use the proxy only, which refuses what is not a zarn site.
std::string profilePreferences(const std::string& folder) {
  namespace json = boost::json;
  const std::string downloads = files::join(folder, "downloads");
  json::object prefs;
  prefs["download_restrictions"] = 3;  // every download blocked
  prefs["download"] =
      json::object{{"default_directory", downloads}, {"prompt_for_download", false}};
  prefs["savefile"] = json::object{{"default_directory", downloads}};
  prefs["webrtc"] = json::object{{"ip_handling_policy", "disable_non_proxied_udp"},
                                 {"multiple_routes_enabled", false},
                                 {"nonproxied_udp_enabled", false}};
  return json::serialize(prefs);
}

// One or more runs of the browser in the folder, all within the limited context.
Result<std::string> shotRuns(const Context& ctx, const Context& limited, const PassingRunner& run,
                             std::chrono::milliseconds limit, const std::string& folder,
                             const std::vector<std::string>& withTemp, int runs, int hold) {
  const RunOptions with{.passFd = hold};
  for (int n = 1;; ++n) {
    const auto out =
        run ? run(limited, "env", withTemp, with) : runProgram(limited, "env", withTemp, with);
    // A browser that complains after writing a picture still made it.
    auto png = files::readFile(files::join(folder, "shot.png"), maxPreviewBytes);
    if (png && !png->empty()) return std::move(*png);
    if (limited.done() && !ctx.done()) {
      return fail(Error(format("the site did not finish loading in %s", formatDuration(limit))));
    }
    if (out.err) {
      std::string text(trimSpace(out.err->message()));
      // The browser's own chatter follows the status; the first line says what happened.
      text = text.substr(0, text.find('\n'));
      return fail(Error(format("the background browser failed: %s", trimSpace(text))));
    }
    if (n >= runs || ctx.done()) return fail(Error("the background browser made no picture"));
  }
}

// A limit as timeout(1) takes it: seconds, with milliseconds after the point.
std::string secondsText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string frac = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

Result<std::string> runShot(const Context& ctx, const PassingRunner& run,
                            const std::string& browser, std::chrono::milliseconds limit,
                            const std::string& folder, std::vector<std::string> args, int runs,
                            int hold) {
  const Context limited = ctx.withTimeout(limit);
  // The browser's own temporary files (its single-instance socket among them) go into the
  // folder too: a browser killed at the limit cannot remove them itself. So does everything it
  // keeps in the user's home whatever its profile (~/.config/chromium, ~/.cache, ~/.pki, and the
  // Downloads folder it falls back on): a picture writes nothing outside its folder.
  std::vector<std::string> withTemp = {
      "TMPDIR=" + folder, "HOME=" + folder, "XDG_CONFIG_HOME=" + files::join(folder, "config"),
      "XDG_CACHE_HOME=" + files::join(folder, "cache"),
      "XDG_DATA_HOME=" + files::join(folder, "data"),
      // The run holds the folder's claim too (as it holds the
      // folder's hold, its descriptor 3), so a folder stays
      // while its browser lives, even after its owner was
      // killed,
      "flock", "--shared", folder,
      // and a browser whose owner is gone still ends at the
      // limit, instead of waiting for a page for good.
      "timeout", "--foreground", "--kill-after=2", secondsText(limit), browser};
  withTemp.insert(withTemp.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  auto shot = shotRuns(ctx, limited, run, limit, folder, withTemp, runs, hold);
  limited.cancel();
  return shot;
}

// The extension that answers the proxy's challenge. Only a challenge from a proxy on the
// bridge's port gets the credentials, and only once per request: wrong credentials end the
// request instead of asking again and again; a site's own challenge gets nothing.
constexpr std::string_view proxyLoginManifest =
    R"({"manifest_version": 3, "name": "Fenra preview login", "version": "1",
 "permissions": ["webRequest", "webRequestAuthProvider"], "host_permissions": ["<all_urls>"],
 "background": {"service_worker": "login.js"}}
)";
constexpr std::string_view proxyLoginScript = R"(const answered = new Set();
chrome.webRequest.onAuthRequired.addListener((d) => {
  if (!d.isProxy || !d.challenger || d.challenger.port !== port) return {};
  if (answered.has(d.requestId)) return { cancel: true };
  answered.add(d.requestId);
  return { authCredentials: { username: user, password: pass } };
}, { urls: ["<all_urls>"] }, ["blocking"]);
)";

int portOf(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos) return 0;
  const auto digits = hostPort.substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

std::string jsText(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

}  // namespace

Error noPreviewBrowser() { return Error("previews need Fenra Browser's own Chromium"); }

std::vector<std::string> Previewer::arguments(const std::string& folder,
                                              const std::string& name) const {
  std::vector<std::string> a = {
      "--headless=new", "--use-mock-keychain", "--no-first-run", "--no-default-browser-check",
      "--hide-scrollbars", "--mute-audio", "--window-size=1280,800",
      "--user-data-dir=" + files::join(folder, "profile"), "--proxy-server=http://" + Proxy,
      "--screenshot=" + files::join(folder, "shot.png"),
      // Loopback goes to the proxy too (the browser would go there
      // itself), and the proxy serves nothing but zarn sites.
      "--proxy-bypass-list=<-loopback>",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      // The browser's own calls home are not the picture's business.
      "--disable-background-networking", "--disable-component-update"};
  if (!SPKI.empty()) a.push_back("--ignore-certificate-errors-spki-list=" + SPKI);
  if (!ProxyUser.empty()) {
    const std::string login = files::join(folder, "login");
    a.push_back("--load-extension=" + login);
    a.push_back("--disable-extensions-except=" + login);
  }
  // Chromium refuses to start as root with its sandbox on; the launcher runs it the same way.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.push_back("https://" + name + "/");
  return a;
}

Status Previewer::writeProfile(const std::string& folder) const {
  const std::string dir = files::join(folder, "profile/Default");
  if (auto st = files::makeDirs(dir); !st) return st;
  return files::writeFile(files::join(dir, "Preferences"), profilePreferences(folder));
}

Status Previewer::writeProxyLogin(const std::string& folder) const {
  if (ProxyUser.empty()) return {};
  const std::string login = files::join(folder, "login");
  if (auto st = files::makeDirs(login); !st) return st;
  if (auto st = files::writeFile(files::join(login, "manifest.json"), proxyLoginManifest); !st) {
    return st;
  }
  const std::string script = "const user = " + jsText(ProxyUser) + ", pass = " + jsText(ProxyPass) +
                             ", port = " + std::to_string(portOf(Proxy)) + ";\n" +
                             std::string(proxyLoginScript);
  return files::writeFile(files::join(login, "login.js"), script);
}

asio::awaitable<Result<std::string>> Previewer::take(const Context& ctx, std::string name) {
  auto made = PreviewFolder::make(files::tempDir());
  if (!made) co_return fail(made.error());
  std::shared_ptr<PreviewFolder> folder = std::move(*made);
  if (auto st = writeProfile(folder->path()); !st) co_return fail(st.error());
  if (auto st = writeProxyLogin(folder->path()); !st) co_return fail(st.error());
  // In a fresh profile Chromium installs the proxy login extension and starts its worker while
  // the page already loads, so the proxy's first challenge can come before anything listens for
  // it: the load then ends at once, with no picture. Once its worker has run, the installed
  // extension is woken for every challenge, so a later run in the same profile gets through; a
  // run that ended before the worker ran leaves the next one the same race.
  const int runs = ProxyUser.empty() ? 1 : previewRunsBehindLogin;
  // The run ends with the context (its process group is killed), and the folder must be gone
  // before the slot is given back. (Each thread starts in a statement of its own: GCC 12
  // destroys a lambda's captures twice when the lambda is a temporary of a co_await's
  // expression.)
  auto running =
      onOwnThread([hold = folder->takeHold(), ctx, run = Run, browser = Browser, limit = Limit,
                   runs, path = folder->path(), args = arguments(folder->path(), name)]() mutable {
        Result<std::string> r = fail(Error("the background browser made no picture"));
        try {
          r = runShot(ctx, run, browser, limit, path, std::move(args), runs, hold.get());
        } catch (const std::exception& e) {
          r = fail(Error(format("the background browser failed: %s", e.what())));
        }
        hold.reset();
        return r;
      });
  auto shot = co_await outcomeOf(std::move(running));
  // The processes of a browser killed at its limit end a moment after its run returns; nothing
  // of them may write into a folder being removed. Removing a profile walks some 220 entries,
  // 37 to 56 ms on this machine's disk: not on the thread that serves the connections. When the
  // executor goes first, a folder still held is left for a later start's sweep.
  (void)co_await folder->letGo(LetGoLimit);
  auto removing = onOwnThread([folder] {
    folder->remove();
    return true;
  });
  (void)co_await outcomeOf(std::move(removing));
  if (!shot) co_return fail(Error("the preview request ended"));
  co_return std::move(*shot);
}

void Previewer::remember(const std::string& name, const Result<std::string>& shot) {
  std::lock_guard lock(mu);
  if (cache.size() >= previewCacheNames) {
    cache.clear();
    cachedBytes = 0;
  }
  if (auto it = cache.find(name); it != cache.end()) {
    cachedBytes -= it->second.png.size();
    cache.erase(it);
  }
  const std::size_t size = shot ? shot->size() : 0;
  // 256 pictures of up to 8 MiB would be 2 GiB: the oldest go first once the bytes are spent.
  while (!cache.empty() && cachedBytes + size > previewCacheBytes) {
    auto oldest = std::ranges::min_element(
        cache, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    cachedBytes -= oldest->second.png.size();
    cache.erase(oldest);
  }
  previewShot remembered;
  if (shot) {
    remembered.png = *shot;
  } else {
    remembered.err = shot.error();
  }
  remembered.at = clockOf(Now);
  cachedBytes += size;
  cache[name] = std::move(remembered);
}

std::size_t Previewer::rememberedBytes() {
  std::lock_guard lock(mu);
  return cachedBytes;
}

asio::awaitable<Result<std::string>> Previewer::Shot(const Context& ctx, std::string name) {
  if (Browser.empty() || Proxy.empty()) co_return fail(noPreviewBrowser());
  // The name becomes the browser's address: anything but a host name could make it another.
  if (!validHostName(name)) co_return fail(Error("not a host name"));
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) {
      const auto age = clockOf(Now) - it->second.at;
      const auto life =
          it->second.err
              ? std::chrono::duration_cast<std::chrono::nanoseconds>(previewFailureKeptFor)
              : std::chrono::duration_cast<std::chrono::nanoseconds>(previewKeptFor);
      if (age < life) {
        if (it->second.err) co_return fail(*it->second.err);
        co_return it->second.png;
      }
    }
  }
  // A slot of the two; later requests wait for one as long as their own request lasts, woken
  // when a run gives its slot back.
  auto slot = co_await browsers->take(ctx);
  if (!slot) co_return fail(ctxErrOr(ctx, Error("the preview request ended")));
  Result<std::string> shot = fail(Error("the background browser made no picture"));
  try {
    shot = co_await take(ctx, name);
  } catch (const std::exception& e) {
    shot = fail(Error(format("the background browser failed: %s", e.what())));
  }
  slot->giveBack();
  // A run cut short by the request itself says nothing about the site.
  if (!shot && ctx.done()) co_return shot;
  remember(name, shot);
  co_return shot;
}

}  // namespace fenra::pages
