// A small blocking HTTP client and JSON-RPC caller for talking to local test peers (plain http
// on the loopback interface only), independent of the product's own client.
#pragma once

#include <boost/json.hpp>
#include <string>

namespace fenra::test {

struct HttpReply {
  int status = 0;
  std::string body;
};

// POSTs body to an "http://host:port/path" URL (host a name that resolves to IPv4 or an IPv4
// literal) and returns the status and the whole body. Throws std::runtime_error when the peer
// cannot be reached or the answer is not HTTP.
HttpReply httpPost(const std::string& url, const std::string& body,
                   const std::string& contentType = "application/json");

// Calls method with params and returns the "result" member. Throws std::runtime_error with the
// peer's message on an HTTP status other than 200 or a JSON-RPC error.
boost::json::value jsonRpc(const std::string& url, const std::string& method,
                           boost::json::array params = {});

}  // namespace fenra::test
