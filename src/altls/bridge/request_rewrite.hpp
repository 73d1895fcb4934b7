// The request as a site gets it from the bridge: the site it names, its target in origin form,
// and the browser's fields less the ones of this hop, with the ones the bridge sets.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace fenra::bridge {

namespace http = boost::beast::http;

// What the bridge passes on to a site (every method but CONNECT and TRACE).
inline constexpr const char* forwardedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH";

// The site a request names: the authority of an absolute target, else the Host header, in
// host-only form.
std::string requestHost(const http::request_header<>& req);

// The request header as the site gets it (HTTP/1.1, the target in origin form): the browser's
// fields in their order less the ones of this hop and the ones the bridge sets, then those.
// upgrade tells whether the browser asks to switch protocols.
http::request_header<> rewriteRequest(const http::request_header<>& in, const std::string& host,
                                      bool& upgrade);

// The count of a request's Max-Forwards field, which only OPTIONS and TRACE obey; none for
// other methods or a value that is no count.
std::optional<std::uint64_t> maxForwards(const http::request_header<>& req);

}  // namespace fenra::bridge
