/*
 * Checks how a failed request becomes the page a reader sees. Diagnose turns a site name, an error
 * and a stale flag into a code, status, title and texts, and errorPageHTML renders that result as
 * HTML. The first test goes through the mapping row by row; the second feeds diagnoses into the
 * renderer and checks the order of the parts and the escaping.
 */
#include "altls/bridge/diagnosis.hpp"

#include <gtest/gtest.h>

namespace fenra::bridge {
namespace {

TEST(Diagnose, PicksTheFirstMatchingRowByKind) {
  struct Case {
    Error err;
    bool stale;
    std::string_view code;
    std::string_view title;
    // Rows that leave this out expect 502; only the unreadable upload, which is the browser's
    // doing, expects 400.
    unsigned status = 502;
  };
  // The kind sits two wraps deep here, and the table adds a third with "x: %w", so the row is
  // found only if the match looks through the whole chain of wrapped errors.
  const Error mismatch =
      errorf("dial shop.zarn: %w",
             errorf("%w (presented %s, pinned %s)", Error(kinds::KeyMismatch), "aa", "bb"));
  // Cancelled alone ends in "other", but joined with NoAnswer or LocalAddress it must give way to
  // the more telling kind, even though it comes first in the message. The stale flag changes the
  // outcome for NoKey, from no_pin to zone_list_stale; Chain and an error without a kind keep
  // their rows with it set.
  const Case cases[] = {
      {Error(kinds::NoKey), true, "zone_list_stale", "This app needs an update to open this site"},
      {Error(kinds::NoKey), false, "no_pin", "No key fingerprint published for this name"},
      {errorf("x: %w", mismatch), false, "key_mismatch", "This is not the site it claims to be"},
      {errorf("%w: %w", Error(kinds::Cancelled), Error(kinds::NoAnswer)), false, "unreachable",
       "The site did not answer"},
      {errorf("%w: %w", Error(kinds::Cancelled),
              errorf("dial tcp 10.0.0.1:443: %w (10.0.0.1)", Error(kinds::LocalAddress))),
       false, "local_address", "This name points into your own computer or network"},
      {Error(kinds::Resolver), false, "resolver_unavailable", "This name could not be looked up"},
      {Error(kinds::NotResolved), false, "name_not_resolved", "This name did not resolve"},
      {errorf("%w: 1 of 3", Error(kinds::Chain)), true, "chain_unavailable",
       "This name could not be checked against the chain"},
      {Error(kinds::AbsoluteLinks), false, "absolute_links",
       "This page cannot work over plain http"},
      {errorf("%w: read the request body: bad chunk", Error(kinds::BadUpload)), false, "bad_upload",
       "The browser sent something that could not be read", 400},
      {errorf("%w: read the answer of the site: end of stream", Error(kinds::Cut)), false, "cut",
       "The connection to the site broke off"},
      {Error(kinds::Pieces), false, "other", "This site could not be verified"},
      {Error(kinds::Refused), false, "other", "This site could not be verified"},
      {Error(kinds::Cancelled), false, "other", "This site could not be verified"},
      {Error("boom"), true, "other", "This site could not be verified"},
  };
  for (const Case& c : cases) {
    const Diagnosis d = Diagnose("shop.zarn", c.err, c.stale);
    EXPECT_EQ(d.Code, c.code) << c.err.message();
    EXPECT_EQ(d.Status, c.status) << c.err.message();
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Site, "shop.zarn");
    EXPECT_EQ(d.Err.message(), c.err.message());
    EXPECT_FALSE(d.Explanation.empty());
    EXPECT_FALSE(d.Advice.empty());
  }
  // A request that names no site is the browser's to mend.
  const Diagnosis unnamed = Diagnose("", Error(kinds::NoKey), false);
  EXPECT_EQ(unnamed.Site, "(unknown site)");
  EXPECT_EQ(unnamed.Status, 400u);
}

TEST(ErrorPage, StructureAndEscaping) {
  const Error err = errorf("%w: the request carried no site name", Error(kinds::NoKey));
  const std::string page = errorPageHTML(Diagnose("", err, false));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  const std::vector<std::string> inOrder = {
      "<meta charset=\"utf-8\">",
      "<title>No key fingerprint published for this name</title>",
      "<style>",
      "<h1>No key fingerprint published for this name</h1>",
      "<p><code>(unknown site)</code></p>",
      "<p>The owner of this name has not published the fingerprint of their TLS key on-chain, so "
      "there is nothing to check the site against. Nothing you can do from here \u2014 the "
      "site&#39;s "
      "owner publishes it. zarn will not connect unverified.</p>",
      "<small>this zarn name has published no TLS key fingerprint: the request carried no site "
      "name</small>",
  };
  // Each search starts where the last match ended, so a page holding all the pieces in another
  // order fails.
  std::size_t at = 0;
  for (const std::string& piece : inOrder) {
    const std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }

  // Both the site name and the error text reach the page, so each carries characters that HTML
  // treats as markup, quotes included.
  const std::string hostile =
      errorPageHTML(Diagnose("<b>&x\"'", Error("<script>alert('x')</script> & more"), false));
  EXPECT_NE(hostile.find("<code>&lt;b&gt;&amp;x&#34;&#39;</code>"), std::string::npos);
  EXPECT_NE(
      hostile.find("<small>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more</small>"),
      std::string::npos);
  // This looks at the whole page, so it also fails if the raw text turns up a second time outside
  // the two escaped places.
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace fenra::bridge
