// The settings page: fetching in pieces and the chain providers, changed from the browser and
// applied to the running bridge at once. Writes come only from the page itself: its Origin and
// the token it was rendered with.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/pages/page_frame.hpp"
#include "altls/pages/settings_hooks.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/error.hpp"

namespace fenra::pages {

// Bodies beyond this are refused unread: the two forms are a few hundred bytes.
inline constexpr std::size_t maxFormBytes = 64 * 1024;
inline constexpr std::size_t maxProviders = 10;
// The rejection of a list of more than maxProviders, shown in place of a rejected entry.
inline constexpr std::string_view tooManyProviders = "more than 10";
// A rejected entry longer than this is shown cut, marked with "…".
inline constexpr std::size_t maxShownEntry = 200;

// Provider lists the page rejected, kept for the page that shows the rejection so that the
// list can be corrected in its field. Only the page's own form puts one here, and only that page
// gets it back, by the unguessable key in its address: a link from elsewhere cannot fill the
// field.
class RejectedLists {
 public:
  static constexpr std::size_t kept = 16;
  static constexpr std::size_t maxText = 4096;
  // The key the list is kept under.
  std::string keep(std::string text);
  std::optional<std::string> find(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> lists_;
};

struct settingsPage {
  // What the page saves through; without it the page answers 404. It and pieces must outlive
  // every request the page serves.
  const BridgeSettings* hooks = nullptr;
  PieceControl* pieces = nullptr;
  // The chain reader whose providers the page shows and changes, or none.
  std::shared_ptr<sources::ChainPins> chain;
  bool phone = false;
  std::string token;
  std::shared_ptr<RejectedLists> rejected = std::make_shared<RejectedLists>();

  PageResponse serve(const PageRequest& req) const;
  PageResponse save(const PageRequest& req) const;
  PageResponse saveChain(const PageRequest& req) const;
  // The form of a write that came from the page itself; otherwise the refusal to send.
  std::expected<FormValues, PageResponse> fromThePage(const PageRequest& req) const;

 private:
  PageResponse render(const PageRequest& req) const;
};

// The confirmation after saving piece settings.
std::string savedNote(std::string_view mode, std::int64_t size, std::int64_t parallel,
                      std::int64_t pauseMs, const settingsStrings& t);
// Provider URLs separated by commas or white space: https, or http to this computer; duplicates
// dropped, at most ten. The error's text is the first rejected entry, or "more than 10".
Result<std::vector<std::string>> ParseProviders(std::string_view text);

}  // namespace fenra::pages
