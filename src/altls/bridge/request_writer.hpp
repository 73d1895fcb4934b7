// Writes a rewritten request to a site's connection: the header with the framing the body
// needs, then the body from its source, framed anew, with the browser's trailer fields.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "altls/bridge/origin_conn.hpp"
#include "altls/bridge/transport.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// Whether an upload waits for the site's 100 before its body is sent.
bool waitsForContinue(const OriginRequest& req);

// Sends the request line and the fields, and the body unless it waits for the site's 100.
asio::awaitable<Status> sendRequest(OriginConn& c, OriginRequest& req, bool& bodyTaken);

// Sends the body, the first piece together with lead (the header, when it goes with the body),
// and the end of its framing with the browser's trailer fields. bodyTaken tells whether any byte
// was taken from the source (a request whose body was consumed cannot be sent again).
asio::awaitable<Status> sendBody(OriginConn& c, OriginRequest& req, bool& bodyTaken,
                                 std::string_view lead);

}  // namespace fenra::bridge
