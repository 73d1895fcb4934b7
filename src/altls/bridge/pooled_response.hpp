// The answer of a site as the plain transport reads it from a kept connection: the body straight
// into the caller's buffer when its length is known, through the parser otherwise, within the
// stall limit; the connection goes back to the pool once the body has been read whole.
#pragma once

#include <memory>
#include <string>

#include "altls/bridge/origin_pool.hpp"
#include "altls/bridge/response_head.hpp"
#include "altls/bridge/transport.hpp"

namespace fenra::bridge {

// The response whose header the parser has read from conn. The connection goes back to the pool
// (or the hold) after the body when reusable and the site keeps it open; isHead tells that no
// body follows.
std::unique_ptr<OriginResponse> pooledResponse(std::shared_ptr<OriginPool> pool, std::string host,
                                               PlainHold* hold, std::unique_ptr<OriginConn> conn,
                                               std::unique_ptr<ResponseParser> parser, bool isHead,
                                               bool reusable);

}  // namespace fenra::bridge
