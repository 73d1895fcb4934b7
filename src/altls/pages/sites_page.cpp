#include "altls/pages/sites_page.hpp"

#include "altls/pages/status_page.hpp"
#include "altls/sources/catalog.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::pages {
namespace {

constexpr std::string_view noChain = "no chain reader is configured";

std::string withNumber(std::string_view format, long long n) {
  std::string out(format);
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

// Whether a preview request comes from the sites page itself. A picture costs a browser run of
// up to 25 s that opens a site from this computer, and any page could ask for one with an
// <img>: only the page's own script may. The browser must vouch for the page (same-origin, or
// the page as Origin or Referer), and nothing it sends may name another.
bool fromSitesPage(const PageRequest& req) {
  const std::string self = "https://" + std::string(builtin::sitesHost);
  const bool sameOrigin = req.fetchSite == "same-origin";
  const bool byOrigin = req.hasOrigin && req.origin == self;
  const bool byReferer = req.referer == self || req.referer.starts_with(self + "/");
  if (!req.fetchSite.empty() && !sameOrigin) return false;
  if (req.hasOrigin && !byOrigin) return false;
  if (!req.referer.empty() && !byReferer) return false;
  return sameOrigin || byOrigin || byReferer;
}

// Names come from whoever registered them: control characters and bytes that are not UTF-8
// each become a replacement character, so the page shows exactly what it received, visibly.
std::string shown(std::string_view text) { return replaceInvalidUtf8(text, true); }

void setStrings(ctemplate::TemplateDictionary& d, const statusStrings& s) {
  eachText(s, [&d](std::string_view name, const std::string& text) {
    d.SetValue("S_" + std::string(name), text);
  });
}

void addSite(ctemplate::TemplateDictionary& list, const sources::CatalogEntry& e,
             const std::string& explorer) {
  auto* site = list.AddSectionDictionary("SITE");
  site->SetValue("NAME", shown(e.Name));
  if (e.HasKey) {
    if (!explorer.empty() && !e.Zone.empty()) {
      site->AddSectionDictionary("LOCK_LINK")->SetValue("LINK", explorer + e.Zone + "#events");
    } else {
      site->ShowSection("LOCK");
    }
  }
  for (const auto& a : e.Also) {
    auto* alias = site->AddSectionDictionary("ALSO");
    alias->SetValue("ALIAS", shown(a.Name));
    alias->SetValue("LABEL", shown(a.Label));
  }
}

}  // namespace

asio::awaitable<PageResponse> sitesPage::serve(const PageRequest& req, const Context& ctx) const {
  if (req.target.starts_with("/preview/")) co_return co_await servePreview(req, ctx);
  const PageLanguage& lang = languageFor(statusLang(req));
  const statusStrings& s = lang.Status;
  const statusView view = pageView(lang, s, s.SitesTitle);

  ctemplate::TemplateDictionary d("sites");
  addShell(d, view);
  setStrings(d, s);
  d.SetValue("NONCE", view.Nonce);

  std::string failure;
  sources::Catalog cat;
  std::string explorer;
  if (chain) {
    const Context limited = ctx.withTimeout(sitesCatalogLimit);
    auto got = co_await servedCatalog(limited);
    limited.cancel();
    if (got) {
      cat = std::move(*got);
    } else {
      failure = got.error().message();
    }
    explorer = explorerBase(chain.get());
  } else {
    failure = std::string(noChain);
  }
  if (!failure.empty()) d.AddSectionDictionary("FAILED")->SetValue("ERROR", shown(failure));
  if (!cat.Sites.empty()) {
    auto* list = d.AddSectionDictionary("LIST");
    auto* count = list->AddSectionDictionary("COUNT");
    count->SetValue("COUNT_TEXT",
                    withNumber(s.SitesCount, static_cast<long long>(cat.Sites.size())));
    count->SetIntValue(
        "AT", std::chrono::duration_cast<std::chrono::seconds>(cat.At.time_since_epoch()).count());
    if (cat.Unread > 0) {
      list->AddSectionDictionary("UNREAD")->SetValue("NOTE", withNumber(s.SitesUnread, cat.Unread));
    }
    if (preview) list->ShowSection("SWITCH");
    for (const auto& e : cat.Sites) addSite(*list, e, explorer);
  } else if (failure.empty()) {
    d.ShowSection("EMPTY");
  }
  if (preview) d.ShowSection("SCRIPT");
  co_return renderPage("sites", d, req, "no-referrer",
                       bridge::pagePolicy(view.Nonce)
                           .allow("img-src", {"data:", "blob:"})
                           .allow("connect-src", {"'self'"}));
}

asio::awaitable<Result<sources::Catalog>> sitesPage::servedCatalog(const Context& ctx) const {
  auto cat = co_await chain->Catalog(ctx);
  if (cat) sources::keepServedNames(cat->Sites, zones);
  co_return cat;
}

asio::awaitable<PageResponse> sitesPage::servePreview(const PageRequest& req,
                                                      const Context& ctx) const {
  const auto answer = plainAnswer;
  // The page's script reads these texts into the preview box: in the page's language, the raw
  // detail after the words for it.
  const statusStrings& s = languageFor(statusLang(req)).Status;
  // The name as the path carries it: the query cut and escapes decoded (the page's script
  // escapes every name it asks for).
  const auto path = pathOf(req.target);
  constexpr std::string_view prefix = "/preview/";
  const std::string name = path && path->starts_with(prefix)
                               ? hostOnly(std::string_view(*path).substr(prefix.size()))
                               : std::string();
  if (!fromSitesPage(req)) co_return answer(403, "pictures are taken only for the sites page");
  if (!preview) co_return answer(404, s.PreviewUnavailable);
  if (!chain) co_return answer(404, noChain);
  auto cat = co_await servedCatalog(ctx);
  if (!cat || !cat->Has(name)) co_return answer(404, s.PreviewNotListed);
  auto png = co_await preview(ctx, name);
  if (!png) co_return answer(502, s.PreviewNoShot + ": " + png.error().message());
  PageResponse r;
  r.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}};
  r.body = std::move(*png);
  co_return r;
}

}  // namespace fenra::pages
