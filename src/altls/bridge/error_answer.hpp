// How the bridge answers a request it could not deliver: the page that explains the failure,
// shown at the site's own address, or a cut connection once a response has begun.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "altls/bridge/diagnosis.hpp"
#include "altls/bridge/exchange.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// The error of a request whose context has ended says who ended it: the service stopping, or
// else the browser. Unchanged while the request runs.
Error withCutCause(const Context& reqCtx, Error err);

// The error page for the site (nothing is written when a response has already begun: then the
// connection is cut). zoneListStale explains a missing key as "update the app"; render makes
// the page in the browser's language, the English errorPageHTML when empty.
asio::awaitable<void> answerWithErrorPage(Exchange& ex, const std::string& host, const Error& err,
                                          bool zoneListStale, const ErrorPageFn& render);

}  // namespace fenra::bridge
