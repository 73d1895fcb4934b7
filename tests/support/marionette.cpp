/*
 * Speaks the Marionette protocol over one blocking loopback socket. The constructor connects,
 * takes the greeting and opens a session; after that each call sends one command and reads one
 * message as its reply. Replies are not matched by id, so calls must not overlap. Transport
 * failures come back as empty strings, which the callers turn into an error text or an empty
 * result.
 */
#include "support/marionette.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

namespace fenra::test {

namespace json = boost::json;

namespace {

// Long enough for a page behind a proxy on a local chain; short enough that a hung Firefox
// fails the test rather than the whole run.
constexpr int readTimeoutSeconds = 60;

// Returns -1 instead of throwing, because refusals are normal while Firefox is still starting and
// the constructor tries again.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // With the timeout, recv fails after a minute of silence, and readMessage returns an empty
  // string.
  timeval tv{readTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

Marionette::Marionette(int port, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ < 0 && std::chrono::steady_clock::now() < end) {
    fd_ = connectTo(port);
    if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The greeting comes unasked and has to be read first, or it would be taken for the reply to the
  // first command.
  if (fd_ < 0 || readMessage().empty()) return;  // the greeting
  const std::string answer = command("WebDriver:NewSession", R"({"capabilities":{}})");
  try {
    const json::value v = json::parse(answer);
    // A reply is [1, id, error, result]. When Firefox refuses the session there is no sessionId at
    // index 3, at() throws, and the empty session makes ok() false.
    session_ = json::value_to<std::string>(v.at(3).at("sessionId"));
  } catch (const std::exception&) {
    session_.clear();
  }
}

Marionette::~Marionette() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Marionette::navigate(const std::string& url) {
  const std::string answer =
      command("WebDriver:Navigate", json::serialize(json::object{{"url", url}}));
  try {
    const json::value v = json::parse(answer);
    // A null error at index 2 means the page loaded.
    if (v.at(2).is_null()) return {};
    const auto& err = v.at(2).as_object();
    return json::value_to<std::string>(err.at("error")) + ": " +
           json::value_to<std::string>(err.at("message"));
  } catch (const std::exception& e) {
    // An empty answer, from a closed or timed-out connection, fails to parse and ends here too.
    return std::string("no answer from Firefox: ") + e.what();
  }
}

std::string Marionette::pageSource() {
  try {
    const json::value v = json::parse(command("WebDriver:GetPageSource", "{}"));
    return json::value_to<std::string>(v.at(3).at("value"));
  } catch (const std::exception&) {
    return {};
  }
}

std::string Marionette::command(const std::string& name, const std::string& paramsJson) {
  if (fd_ < 0) return {};
  // paramsJson is inserted as it stands and must be valid JSON. Command 2 for the page source is
  // [0,2,"WebDriver:GetPageSource",{}], 34 bytes, so it is sent with "34:" in front.
  const std::string body = "[0," + std::to_string(nextId_++) + "," +
                           json::serialize(json::string(name)) + "," + paramsJson + "]";
  const std::string message = std::to_string(body.size()) + ":" + body;
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  return readMessage();
}

// "<length>:<JSON>", the length in bytes.
std::string Marionette::readMessage() {
  std::string length;
  char c = 0;
  // The length is read byte by byte so that nothing of the JSON after the colon is consumed.
  while (length.size() < 12) {
    if (::recv(fd_, &c, 1, 0) != 1) return {};
    if (c == ':') break;
    length += c;
  }
  std::size_t want = 0;
  try {
    want = std::stoul(length);
  } catch (const std::exception&) {
    return {};
  }
  // A length above 64 MiB is refused before memory is set aside for it.
  if (want > (64u << 20)) return {};
  std::string body(want, '\0');
  for (std::size_t got = 0; got < want;) {
    const ssize_t n = ::recv(fd_, body.data() + got, want - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return body;
}

}  // namespace fenra::test
