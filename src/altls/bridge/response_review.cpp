#include "altls/bridge/response_review.hpp"

#include "altls/bridge/self_links.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

// How much of a page is looked at for links to the site itself and for the other sites it loads
// from: where a page's own links are written, in its head and first screens.
constexpr std::size_t reviewLimit = 64 * 1024;

// An HTML answer whose bytes pass on as they come, looked at for links to the site itself on
// their way; what was found is reported once the page's start has passed (or the page ended or
// was dropped). Each other site the page loads from is told the moment its tag has passed.
class ReviewedResponse final : public OriginResponse {
 public:
  using Report = std::function<void(const std::vector<std::string>&)>;
  ReviewedResponse(std::unique_ptr<OriginResponse> inner, const std::string& host, Report report,
                   LinkedSite linked)
      : inner_(std::move(inner)),
        scan_(host, reviewLimit),
        report_(std::move(report)),
        sites_(host, reviewLimit),
        linked_(std::move(linked)) {
    head = std::move(inner_->head);  // read from here on, never from the inner response
    noBody = inner_->noBody;
    contentLength = inner_->contentLength;
  }
  ~ReviewedResponse() override { done(); }
  ReviewedResponse(const ReviewedResponse&) = delete;
  ReviewedResponse& operator=(const ReviewedResponse&) = delete;

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    auto n = inner_->readNow(buf);
    if (n) look(buf, *n);
    return n;
  }
  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    auto n = co_await inner_->read(ctx, buf);
    look(buf, n);
    co_return n;
  }
  std::vector<std::pair<std::string, std::string>> trailers() override {
    return inner_->trailers();
  }

 private:
  void look(asio::mutable_buffer buf, const Result<std::size_t>& n) {
    const bool more = n && *n > 0;
    const std::string_view bytes(static_cast<const char*>(buf.data()), more ? *n : 0);
    if (linked_) {
      if (more) {
        for (const auto& part : sites_.feed(bytes)) tell(part);
      }
      if (!more || !sites_.open()) linked_ = nullptr;
    }
    if (!report_) return;
    if (more) scan_.feed(bytes);
    if (!more || !scan_.open()) done();
  }
  void tell(const LinkedPart& part) {
    try {
      linked_(part);
    } catch (...) {  // nor may a site looked up ahead
    }
  }
  void done() {
    if (!report_) return;
    const Report report = std::exchange(report_, nullptr);
    try {
      report(scan_.finish());
    } catch (...) {  // a report's failure must not end the transfer
    }
  }

  std::unique_ptr<OriginResponse> inner_;
  SelfLinkScan scan_;
  Report report_;
  LinkedSiteScan sites_;
  LinkedSite linked_;
};

}  // namespace

void reviewResponse(std::unique_ptr<OriginResponse>& res, const std::string& host,
                    std::shared_ptr<const OriginPolicy> policy, LinkedSite linked) {
  res->head.erase(http::field::strict_transport_security);
  if (res->noBody || !startsWith(res->head[http::field::content_type], "text/html")) return;
  auto report = [policy = std::move(policy), host](const std::vector<std::string>& links) {
    if (links.empty() || !policy->OnError) return;
    std::string joined;
    for (const auto& l : links) joined += (joined.empty() ? "" : ", ") + l;
    policy->failed(host, errorf("%w (e.g. %s)", Error(kinds::AbsoluteLinks), cutOutside(joined)));
  };
  res = std::make_unique<ReviewedResponse>(std::move(res), host, std::move(report),
                                           std::move(linked));
}

}  // namespace fenra::bridge
