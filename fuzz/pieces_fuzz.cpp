// A site's piece answers are hostile input. The first part of the input is a Content-Range text,
// which parseContentRange must either refuse or give back exactly in its own form. The whole input
// is then a list of piece answers, one a line, "status;Content-Range;length change", that a site
// gives one after the other (and well-formed answers after the list): a pieced transfer fed them
// must never crash, and when it ends without an error it has delivered exactly the announced
// length of the right bytes. A first answer other than 206 reaches the browser unchanged.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/pieces.hpp"
#include "common/error.hpp"

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using namespace fenra;
using namespace fenra::bridge;

void require(bool ok) {
  if (!ok) std::abort();
}

char fileByte(std::int64_t i) { return static_cast<char>((i * 131 + (i >> 9)) & 0xff); }

class MemoryResponse final : public OriginResponse {
 public:
  explicit MemoryResponse(std::string body) : body_(std::move(body)) {
    contentLength = body_.size();
  }
  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    const std::size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  asio::awaitable<Result<std::size_t>> read(const Context&, asio::mutable_buffer buf) override {
    co_return *readNow(buf);
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// A site that answers piece requests from the script, then well.
class ScriptedSite final : public Transport {
 public:
  ScriptedSite(std::vector<std::string_view> lines, std::int64_t size)
      : lines_(std::move(lines)), size_(size) {}

  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTrip(OriginRequest& req) override {
    if (++asked_ > 200) co_return fail(Error("too many pieces"));
    require(req.head.count(http::field::range) == 1);
    const std::string_view spec = req.head[http::field::range];
    require(spec.starts_with("bytes="));
    std::int64_t from = 0, to = 0;
    const char* end = spec.data() + spec.size();
    auto r1 = std::from_chars(spec.data() + 6, end, from);
    require(r1.ec == std::errc() && r1.ptr != end && *r1.ptr == '-');
    auto r2 = std::from_chars(r1.ptr + 1, end, to);
    require(r2.ec == std::errc() && r2.ptr == end && from <= to);
    std::string status = "206", range, change = "0";
    if (next_ < lines_.size()) {
      auto line = lines_[next_++];
      const auto a = line.find(';');
      const auto b = a == std::string_view::npos ? a : line.find(';', a + 1);
      status = std::string(line.substr(0, a));
      if (a != std::string_view::npos) range = std::string(line.substr(a + 1, b - a - 1));
      if (b != std::string_view::npos) change = std::string(line.substr(b + 1));
    } else {
      range = "bytes " + std::to_string(from) + "-" + std::to_string(std::min(to, size_ - 1)) +
              "/" + std::to_string(size_);
    }
    unsigned code = 206;
    std::from_chars(status.data(), status.data() + status.size(), code);
    if (code < 100 || code > 999) code = 206;
    std::int64_t delta = 0;
    std::from_chars(change.data(), change.data() + change.size(), delta);
    delta = std::clamp<std::int64_t>(delta, -4096, 4096);
    std::int64_t start = from, len = to - from + 1;
    if (auto cr = parseContentRange(range)) {
      start = cr->start;
      len = std::min<std::int64_t>(cr->end - cr->start + 1, 1 << 20);
    }
    len = std::clamp<std::int64_t>(len + delta, 0, 1 << 20);
    std::string body(static_cast<std::size_t>(len), '\0');
    for (std::int64_t i = 0; i < len; ++i) body[static_cast<std::size_t>(i)] = fileByte(start + i);
    if (asked_ == 1 && code != 206) {
      firstUnpieced = body;
      firstStatus = code;
    }
    auto res = std::make_unique<MemoryResponse>(std::move(body));
    res->head.setStatus(code, "X", 11);
    if (!range.empty()) res->head.add(http::field::content_range, "Content-Range", range);
    res->head.add(http::field::etag, "ETag", "\"v\"");
    co_return res;
  }

  // A first answer other than 206 goes to the browser as it came, body and all.
  unsigned firstStatus = 206;
  std::string firstUnpieced;

 private:
  std::vector<std::string_view> lines_;
  std::int64_t size_;
  std::size_t next_ = 0;
  int asked_ = 0;
};

void checkRange(std::string_view text) {
  const auto cr = parseContentRange(text);
  if (!cr) return;
  require(cr->start >= 0 && cr->end >= cr->start && (cr->total == -1 || cr->total > cr->end));
  const std::string again = "bytes " + std::to_string(cr->start) + "-" + std::to_string(cr->end) +
                            "/" + (cr->total < 0 ? "*" : std::to_string(cr->total));
  require(parseContentRange(again) == cr);
}

asio::awaitable<void> transfer(std::vector<std::string_view> lines) {
  auto site = std::make_shared<ScriptedSite>(std::move(lines), 5000);
  PiecedTransport pieced(site, Pieces{1024, 3, std::chrono::nanoseconds{0}});
  OriginRequest req;
  req.host = "fuzz.alpha";
  req.head.method(http::verb::get);
  req.head.target("/f");
  req.head.set(http::field::host, "fuzz.alpha");
  auto res = co_await pieced.RoundTrip(req);
  if (!res) co_return;
  auto& r = **res;
  const bool unpieced = site->firstStatus != 206;
  if (unpieced) require(r.head.result_int() == site->firstStatus);
  if (r.head.result_int() != 200 || !r.contentLength) co_return;
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await r.read(req.ctx, asio::buffer(buf));
    if (!n) co_return;  // the browser's transfer is cut
    if (*n == 0) break;
    got.append(buf.data(), *n);
    require(got.size() <= *r.contentLength);
  }
  require(got.size() == *r.contentLength);
  if (unpieced) {
    require(got == site->firstUnpieced);
    co_return;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    require(got[i] == fileByte(static_cast<std::int64_t>(i)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= in.size() && lines.size() < 64) {
    const auto nl = in.find('\n', at);
    lines.push_back(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  checkRange(lines.front());
  for (auto line : lines) {
    const auto a = line.find(';');
    if (a != std::string_view::npos) checkRange(line.substr(a + 1, line.find(';', a + 1) - a - 1));
  }
  asio::io_context ioc{1};
  asio::co_spawn(ioc, transfer(std::move(lines)), asio::detached);
  ioc.run();
  return 0;
}
