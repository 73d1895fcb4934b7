/*
 * Sends one POST over a fresh blocking socket, reads until the peer closes, and splits the answer
 * into status and body. jsonRpc wraps a call in such a POST and unwraps the result. No connection
 * or other state outlives a call, and failures of the socket, of HTTP or of the call itself are
 * thrown as exceptions.
 */
#include "support/json_rpc.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fenra::test {

namespace {

struct Url {
  std::string host, port, path;
};

// For node:8545/rpc after the scheme, the host is node, the port 8545 and the path /rpc. A missing
// port becomes 80 and a missing path "/".
Url parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("not an http:// URL: " + url);
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  Url u;
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  u.host = hostPort.substr(0, colon);
  u.port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  return u;
}

// Returns a connected socket that the caller must close. Just the first address found is tried.
int connectTo(const Url& u) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo returns its own error codes, which gai_strerror turns into text; errno would not
  // tell.
  if (int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("resolve " + u.host + ": " + ::gai_strerror(rc));
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for each blocking send or receive, not for the whole exchange, so a silent peer
  // fails the test instead of hanging it.
  timeval tv{10, 0};
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // errno is saved at once, because freeaddrinfo and close may overwrite it before the message is
  // built.
  int err = 0;
  if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) err = errno;
  ::freeaddrinfo(found);
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect " + u.host + ":" + u.port + ": " + std::strerror(err));
  }
  return fd;
}

// Each round reads a hex size line, copies that many bytes and skips the CRLF after them. For
// "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, the next size line at 3 + 5 + 2 = 10, and its 0
// ends the body. Trailers after that are ignored.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) throw std::runtime_error("truncated chunked body");
    // stoul stops at the first character that is not a hex digit, so a chunk extension after ";"
    // does no harm: "1a;x" is 26.
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return out;
    if (pos + size > body.size()) throw std::runtime_error("truncated chunk");
    out.append(body, pos, size);
    // This can step past the end when the last CRLF is missing; the next find then gives npos and
    // the body is reported as truncated.
    pos += size + 2;
  }
}

}  // namespace

HttpReply httpPost(const std::string& url, const std::string& body,
                   const std::string& contentType) {
  Url u = parseUrl(url);
  int fd = connectTo(u);
  // "Connection: close" matters: the read loop below takes the peer's close as the end of the
  // answer and never looks at Content-Length.
  std::string request = "POST " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" + u.port +
                        "\r\nContent-Type: " + contentType +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  std::size_t sent = 0;
  int err = 0;
  while (sent < request.size()) {
    // send may take just a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // code instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errno;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  char buf[16384];
  // Skipped when sending failed, so the first error is the one reported.
  while (err == 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) throw std::runtime_error("POST " + url + ": " + std::strerror(err));

  auto headerEnd = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || headerEnd == std::string::npos) {
    throw std::runtime_error("POST " + url + ": not an HTTP answer");
  }
  HttpReply reply;
  // In "HTTP/1.1 200 OK" the three digits of the status start at offset 9.
  reply.status = std::stoi(answer.substr(9, 3));
  std::string headers = answer.substr(0, headerEnd);
  // Header names are case-insensitive, so a lowered copy is searched; the body is cut from the
  // untouched answer.
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply.body = answer.substr(headerEnd + 4);
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    reply.body = dechunk(reply.body);
  }
  return reply;
}

boost::json::value jsonRpc(const std::string& url, const std::string& method,
                           boost::json::array params) {
  // The id can be fixed at 1 and is not compared later, since each connection carries one request.
  boost::json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  request["params"] = std::move(params);
  HttpReply reply = httpPost(url, boost::json::serialize(request));
  if (reply.status != 200) {
    throw std::runtime_error(method + " at " + url + ": HTTP " + std::to_string(reply.status) +
                             ": " + reply.body);
  }
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(reply.body, ec);
  if (ec || !answer.is_object()) {
    throw std::runtime_error(method + " at " + url + ": unreadable answer: " + reply.body);
  }
  const auto& obj = answer.as_object();
  // Some peers send "error": null along with a result; that counts as success.
  if (auto* e = obj.if_contains("error"); e && !e->is_null()) {
    throw std::runtime_error(method + " at " + url + ": " + boost::json::serialize(*e));
  }
  auto* result = obj.if_contains("result");
  // An answer with neither member yields a JSON null, not an exception.
  return result ? *result : boost::json::value{};
}

}  // namespace fenra::test
