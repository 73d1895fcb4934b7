/*
 * Turns a failed request's error into a Diagnosis, that is a code, a status and English texts
 * taken from a fixed table, and renders one as a standalone HTML page. Diagnose walks the table
 * from the top and copies the first row that fits both the error and the stale flag, while
 * diagnosisTexts lists the same rows for whoever keeps the translations. errorPageHTML works from
 * the finished Diagnosis alone and passes each value it inserts through htmlEscape. The table is
 * constant and no state is kept between calls, so they may come in any order.
 */
#include "altls/bridge/diagnosis.hpp"

#include <array>

namespace fenra::bridge {

namespace {

// One diagnosis and the conditions for choosing it. The texts are views of string literals, so
// they stay valid for the whole run and can be handed out without copying. Rows are filled by
// position, so a field added or moved here has to be matched in each row.
struct Row {
  std::string_view code;
  const Kind* kind;  // nullptr: matches anything
  // True limits the row to calls with zoneListStale set; false means the flag is ignored, not that
  // it must be unset.
  bool needsStale;
  // The HTTP status of the answer, unless the host is empty: Diagnose then puts 400 in its place.
  unsigned status;
  std::string_view title;
  std::string_view explanation;
  std::string_view advice;
};

// First match wins, so the stale-zone-list row must stay above the plain no-key row.
constexpr std::array<Row, 12> rows{{
    {"zone_list_stale", &kinds::NoKey, true, 502, "This app needs an update to open this site",
     "The zarn network has added a group of names that this version does not know about yet, "
     "so it cannot confirm this one.",
     "Update the app. Until then the site may still open with a certificate warning you can "
     "accept."},
    {"no_pin", &kinds::NoKey, false, 502, "No key fingerprint published for this name",
     "The owner of this name has not published the fingerprint of their TLS key on-chain, so "
     "there is nothing to check the site against.",
     "Nothing you can do from here \u2014 the site's owner publishes it. zarn will not connect "
     "unverified."},
    {"key_mismatch", &kinds::KeyMismatch, false, 502, "This is not the site it claims to be",
     "The server presented a key that does not match the one published on-chain for this name.",
     "Either the owner changed keys without publishing the new one, or someone is impersonating "
     "the site. Do not enter anything here."},
    {"local_address", &kinds::LocalAddress, false, 502,
     "This name points into your own computer or network",
     "The address published for this name belongs to this computer or to a private network, "
     "such as the one at your home or office. A name anyone can publish could otherwise reach "
     "devices and services that were never meant to be seen from outside, so the bridge does not "
     "open names that point there.",
     "Nothing is wrong with your computer. If this is your own site on your own machine, the "
     "app's --help explains how to allow such addresses for testing."},
    {"unreachable", &kinds::NoAnswer, false, 502, "The site did not answer",
     "The name and its published key are fine; the server itself did not respond.",
     "Try again later, or tell the site's owner."},
    {"resolver_unavailable", &kinds::Resolver, false, 502, "This name could not be looked up",
     "The zarn resolver this app asks for key fingerprints did not answer. Nothing here says the "
     "site or its owner did anything wrong \u2014 the lookup failed before the site was ever "
     "contacted.",
     "Usually ours or your connection's, not yours. Try again in a moment; if it keeps "
     "happening, reconnecting picks a different node."},
    {"name_not_resolved", &kinds::NotResolved, false, 502, "This name did not resolve",
     "Whoever answered the lookup does not know this name. An zarn resolver reports a name that "
     "carries no key differently, so this is not a site whose owner skipped that step \u2014 the "
     "question reached the wrong place, or the name is not registered in the zarn namespace.",
     "Usually ours, not yours. Reconnecting picks a different node; if every zarn name behaves "
     "this way, the app is not reaching an zarn resolver."},
    {"chain_unavailable", &kinds::Chain, false, 502,
     "This name could not be checked against the chain",
     "This app is reading key fingerprints from the chain itself, and it could not establish "
     "what the chain says: too few providers answered, or the ones that did disagreed. Nothing "
     "here says the site or its owner did anything wrong.",
     "Try again in a moment. If it keeps happening, add a second independent provider in "
     "settings, or turn the in-app chain reader off to go back to asking the node."},
    {"absolute_links", &kinds::AbsoluteLinks, false, 502, "This page cannot work over plain http",
     "The page links to itself with full https:// addresses. zarn deliberately does not rewrite "
     "pages, so those links lead nowhere in this mode.",
     "The site's owner should use relative links. The portal's site check reports this too."},
    {"cut", &kinds::Cut, false, 502, "The connection to the site broke off",
     "The site presented the key published on-chain for this name; then the connection to it "
     "ended before its answer was complete.",
     "Try again. If it keeps happening on this network, fetching in pieces (in the settings) may "
     "get through."},
    {"bad_upload", &kinds::BadUpload, false, 400,
     "The browser sent something that could not be read",
     "What the browser sent with this request (a form or an upload) is not well-formed, so none "
     "of it was passed on to the site.",
     "Try again. If it keeps happening, the page or the program that sent it is at fault, not "
     "the site."},
    {"other", nullptr, false, 502, "This site could not be verified",
     "Something went wrong that zarn does not have a specific explanation for.",
     "The details below are for a bug report."},
}};

}  // namespace

// If the error answers to more than one kind, the row standing higher in the table decides.
Diagnosis Diagnose(std::string_view host, const Error& err, bool zoneListStale) {
  // The last row has no kind and no stale condition, so the loop stops there at the latest. A new
  // row must go above it, or it is never reached.
  const Row* match = &rows.back();
  for (const Row& r : rows) {
    // A NoKey error with zoneListStale false passes this test at the first row, is turned away by
    // the stale test below, and settles on no_pin, the second row; with the flag true it stops at
    // zone_list_stale. A KeyMismatch error fails here twice and takes the third row whatever the
    // flag says.
    if (r.kind != nullptr && !err.is(*r.kind)) continue;
    if (r.needsStale && !zoneListStale) continue;
    match = &r;
    break;
  }
  // Filled by position, in the order Diagnosis declares its members. The first five are all
  // strings, so two of them swapped would still compile. The texts and the host are copied, so the
  // result does not depend on the caller's host staying alive.
  Diagnosis d{
      std::string(match->code),   host.empty() ? std::string("(unknown site)") : std::string(host),
      std::string(match->title),  std::string(match->explanation),
      std::string(match->advice), err};
  // A request that names no site is the browser's to mend, whatever the row says.
  d.Status = host.empty() ? 400 : match->status;
  return d;
}

// Both NoKey rows are listed, since each has a code of its own; the conditions and the status are
// left out. The views point at the table's literals and outlive the returned vector.
std::vector<DiagnosisTexts> diagnosisTexts() {
  std::vector<DiagnosisTexts> out;
  for (const Row& r : rows) out.push_back({r.code, r.title, r.explanation, r.advice});
  return out;
}

// Works in a single pass over the input, so the ampersand of an entity just written is not escaped
// again. Bytes outside the five cases pass unchanged, which keeps UTF-8 sequences whole. Callers
// must pass raw text, as text already escaped would be escaped twice.
std::string htmlEscape(std::string_view s) {
  std::string out;
  // An escaped ampersand takes 5 bytes instead of 1, so 16 spare bytes cover four of them; with
  // more, the string just grows.
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string errorPageHTML(const Diagnosis& d) {
  // Escaped once and used twice, as the document's title and as its heading.
  const std::string title = htmlEscape(d.Title);
  std::string out;
  out.reserve(1024 + d.Err.message().size());
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += title;
  out +=
      "</title>\n<style>\n"
      "body{font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif;max-width:38rem;"
      "margin:4rem auto;padding:0 1rem}\n"
      "h1{font-size:1.3rem}\n"
      "code{background:#8881;padding:.1rem .3rem;border-radius:.25rem}\n"
      "small{color:#5f6368;display:block;margin-top:2rem}\n"
      "</style>\n</head>\n<body>\n<h1>";
  out += title;
  out += "</h1>\n<p><code>";
  out += htmlEscape(d.Site);
  out += "</code></p>\n<p>";
  out += htmlEscape(d.Explanation);
  out += ' ';
  out += htmlEscape(d.Advice);
  out += "</p>\n<small>";
  // The error's own text, which the last row's advice refers to as the details for a bug report.
  out += htmlEscape(d.Err.message());
  out += "</small>\n</body>\n</html>\n";
  return out;
}

}  // namespace fenra::bridge
