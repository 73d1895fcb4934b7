// Errors as values: a message plus the errors it wraps, with fixed kinds at the roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra {

// A kind is the identity of a root error. Kinds are compared by address, never by text, so two
// kinds with the same message stay apart.
struct Kind {
  std::string_view message;
};

namespace kinds {
inline constexpr Kind NoKey{"this zarn name has published no TLS key fingerprint"};
inline constexpr Kind KeyMismatch{
    "the site presented a key that does not match the one published on-chain"};
inline constexpr Kind NoAnswer{"the site did not answer"};
inline constexpr Kind Resolver{"the zarn resolver did not answer"};
inline constexpr Kind NotResolved{"this name did not resolve in the zarn namespace"};
inline constexpr Kind Chain{"could not establish what the chain says about this name"};
inline constexpr Kind Pieces{"fetching in pieces failed"};
inline constexpr Kind Pin{"not an zarn pin"};
inline constexpr Kind Previews{"previews need Fenra Browser's own Chromium"};
inline constexpr Kind Refused{"the browser refused this device's certificate"};
inline constexpr Kind Closed{"the browser closed the connection before the TLS handshake finished"};
inline constexpr Kind Cancelled{"the browser cancelled the request before the bridge finished"};
inline constexpr Kind Stopping{"the bridge stopped before the request finished"};
// The browser's own fault: what it sent with a request is not well-formed HTTP.
inline constexpr Kind BadUpload{"the browser sent a request body that is not well-formed"};
inline constexpr Kind Captured{"altls: client hello captured"};
inline constexpr Kind Outside{"altls: name is outside the permitted zones"};
inline constexpr Kind NoZones{
    "altls: refusing to create a certificate authority with no permitted zones"};
inline constexpr Kind AbsoluteLinks{"altls: the page links to itself with absolute https:// URLs"};
// A verified connection to a site that ended or went silent in the middle of its answer: what a
// network that cuts transfers does. The site's key was fine, so it is no refusal.
inline constexpr Kind Cut{"the connection to the site was cut short"};
// A site address of this computer or a private network, which the bridge does not dial.
inline constexpr Kind LocalAddress{"the name points into this computer or a private network"};

// Ends of a Context; internal, never shown to users on their own.
inline constexpr Kind ContextCanceled{"context canceled"};
inline constexpr Kind DeadlineExceeded{"context deadline exceeded"};
// The platform refused an argument (an empty folder name and the like).
inline constexpr Kind InvalidArgument{"invalid argument"};
// Reading a file or entry that does not exist.
inline constexpr Kind NotExist{"file does not exist"};
}  // namespace kinds

class Error {
 public:
  // A root error of a kind; its message is the kind's message.
  Error(const Kind& kind);  // NOLINT(google-explicit-constructor): kinds convert to errors freely
  // A root error with a message of its own and no kind.
  explicit Error(std::string message);
  // An error with its own full message that wraps the given causes (zero, one or two).
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const { return node_->message; }
  const Kind* kind() const { return node_->kind; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when the kind is this error's root kind or the kind of any error it wraps.
  bool is(const Kind& kind) const;

  // An error from a system error number: "op path: message" (path left out when empty).
  static Error fromErrno(std::string_view op, std::string_view path, int err);

 private:
  struct Node {
    std::string message;
    const Kind* kind = nullptr;
    std::vector<Error> causes;
    int sysErrno = 0;
  };
  std::shared_ptr<const Node> node_;

 public:
  // The errno of an error made by fromErrno, 0 otherwise (searches wrapped errors too).
  int sysErrno() const;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// One argument of format(). Holds views: the arguments must outlive the call.
class FmtArg {
 public:
  using Duration = std::chrono::nanoseconds;
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s)) {}
  FmtArg(char) = delete;
  FmtArg(bool b) : v_(b) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  FmtArg(double d) : v_(d) {}
  FmtArg(const Error& e) : v_(&e) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}

  using Value = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double,
                             const Error*, Duration>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats with the verbs %s (text), %d (integer), %v (ordinary text form: errors by message,
// durations as 1.5s), %q (quoted text with backslash escapes), %x (lower-case hex of text or
// integers), %w (a wrapped error's message) and %%. A missing or mistyped argument is shown in
// the output as %!v(MISSING) and the like instead of failing.
std::string format(std::string_view fmt, std::initializer_list<FmtArg> args);
template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return format(fmt, {FmtArg(args)...});
}

// Like format(), and the errors given to %w become the result's wrapped causes.
Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args);
template <typename... A>
Error errorf(std::string_view fmt, const A&... args) {
  return errorf(fmt, {FmtArg(args)...});
}

// A duration as 0s, 150ms, 1.5s, 25s, 2m30s, 1h0m0s, 1.5µs.
std::string formatDuration(std::chrono::nanoseconds d);

// Text in double quotes with a backslash before quotes and backslashes and escapes for control
// and non-printable characters (\n, \t, \x00, \u00a0); invalid UTF-8 bytes as \x escapes.
std::string quote(std::string_view s);

}  // namespace fenra
