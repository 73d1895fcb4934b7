// Feeds arbitrary bytes to what the local pages read from a browser: a settings form body (with
// and without the right token), the Accept-Language header, the Cookie header and the query.
// Never a crash; the language is always a page language; a refused form saves nothing; a form
// that passes the guard saves only piece settings within their bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "altls/pages/settings_page.hpp"
#include "altls/pages/status_page.hpp"
#include "altls/service/service.hpp"

namespace {

using namespace fenra;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Fixture {
  service::Service svc;
  int saves = 0;
  bridge::Pieces last;
  pages::settingsPage page;
  Fixture() {
    pages::BridgeSettings s;
    s.Load = [] { return std::pair{std::string("off"), bridge::Pieces{}}; };
    s.Save = [this](const std::string&, const bridge::Pieces& p) -> Status {
      ++saves;
      last = p;
      return {};
    };
    s.LoadChain = [] { return pages::BridgeSettings::SavedChain{}; };
    s.SaveChain = [this](const std::vector<std::string>&, int) -> Status {
      ++saves;
      return {};
    };
    svc.Settings = s;
    page.hooks = &*svc.Settings;
    page.pieces = &svc;
    page.chain = svc.Chain;
    page.token = "0123456789abcdef01234567";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input is split into a header value and a body at the first NUL.
  const auto cut = in.find('\0');
  const std::string_view head = in.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  pages::PageRequest get;
  get.target = "/?" + std::string(head);
  get.cookie = std::string(head);
  get.acceptLanguage = std::string(head);
  check(pages::findLanguage(pages::statusLang(get)) != nullptr);
  (void)pages::cookieValue(head, "fenra-lang");
  (void)pages::ParseProviders(body);

  pages::PageRequest post;
  post.method = "POST";
  post.target = head.starts_with("chain") ? "/?section=chain" : "/";
  post.contentType = "application/x-www-form-urlencoded";
  post.body = std::string(body);
  const int before = f.saves;
  const auto refused = f.page.serve(post);
  const auto form = pages::parseForm(body);
  const bool hasToken = form && pages::firstValue(*form, "token") == f.page.token;
  if (!hasToken) {
    check(refused.status == 403 || refused.status == 400);
    check(f.saves == before);
  }

  post.body = "token=" + f.page.token + "&" + std::string(body);
  const int beforeGuarded = f.saves;
  const auto answer = f.page.serve(post);
  check(answer.status == 303 || answer.status == 400);
  if (f.saves != beforeGuarded && f.last.On()) {
    check(f.last.Size >= 1024 && f.last.Size <= 65536);
    check(f.last.Parallel >= 1 && f.last.Parallel <= 16);
  }
  return 0;
}
