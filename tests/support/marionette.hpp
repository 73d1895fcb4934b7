// A client of Firefox's remote-control protocol (Marionette), enough to load a page and read
// what Firefox shows: Firefox started with --marionette listens on 127.0.0.1 at the port its
// "marionette.port" preference names.
#pragma once

#include <chrono>
#include <string>

namespace fenra::test {

class Marionette {
 public:
  // Connects and opens a session, retrying until Firefox listens or the time is up; ok() tells.
  explicit Marionette(int port, std::chrono::seconds limit = std::chrono::seconds(60));
  ~Marionette();
  Marionette(const Marionette&) = delete;
  Marionette& operator=(const Marionette&) = delete;

  bool ok() const { return fd_ >= 0 && !session_.empty(); }
  // Loads the address and waits for the page. Empty when it loaded; else Firefox's error, such
  // as "insecure certificate: ..." for its certificate-warning page.
  std::string navigate(const std::string& url);
  // The document Firefox shows now.
  std::string pageSource();

 private:
  // Sends one command and returns the raw answer: [1, id, error, result].
  std::string command(const std::string& name, const std::string& paramsJson);
  std::string readMessage();

  int fd_ = -1;
  int nextId_ = 1;
  std::string session_;
};

}  // namespace fenra::test
