#include "common/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace fenra {

struct Context::State {
  std::mutex mu;
  // Set under mu; read without it by Context::done, which every wait asks.
  std::atomic<bool> done{false};
  std::optional<Error> err;
  // Set before the context is handed out and never changed, so read without mu. The deadline
  // is the earliest of this context's and its ancestors'; its owner is the one that set it,
  // which ends (and so ends its children) when it passes. A context keeps its ancestors, so
  // the owner lives as long as this state.
  std::optional<Clock::time_point> deadline;
  State* deadlineOwner = nullptr;
  std::uint64_t nextId = 1;
  // In the order they were added, so sorted by id; most contexts have one or two.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // A context keeps its parent alive: a chain of children made in one expression must still
  // hear when the top ends.
  std::shared_ptr<State> parent;
  // The registration that ties this context to its parent, dropped with this state so that a
  // long-lived parent does not collect the callbacks of its finished children.
  Registration parentLink;
  // While end() runs the callbacks (outside mu), and on which thread: a registration dropped on
  // another thread meanwhile waits until they are done, since what its callback touches (an
  // executor, a socket) may go away right after; one dropped by a callback itself does not.
  bool calling = false;
  std::thread::id callingThread;
  std::condition_variable called;

  void end(Error reason);
  bool pastDeadline() const { return deadline && Clock::now() >= *deadline; }
};

namespace {

void unregisterCallback(const std::shared_ptr<void>& p, std::uint64_t id) {
  auto* s = static_cast<Context::State*>(p.get());
  std::function<void()> dropped;
  std::unique_lock lock(s->mu);
  auto it =
      std::lower_bound(s->callbacks.begin(), s->callbacks.end(), id,
                       [](const auto& entry, std::uint64_t key) { return entry.first < key; });
  if (it != s->callbacks.end() && it->first == id) {
    // Destroyed outside the erase so a callback's captures can never re-enter the map.
    dropped = std::move(it->second);
    s->callbacks.erase(it);
  } else if (s->calling && s->callingThread != std::this_thread::get_id()) {
    // Its callback may be running right now on the ending thread.
    s->called.wait(lock, [s] { return !s->calling; });
  }
}

}  // namespace

void Context::State::end(Error reason) {
  decltype(callbacks) toCall;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    done.store(true, std::memory_order_release);
    err = std::move(reason);
    toCall.swap(callbacks);
    calling = true;
    callingThread = std::this_thread::get_id();
  }
  for (auto& [id, fn] : toCall) fn();
  toCall.clear();  // their captures go before anyone is told the callbacks are over
  {
    std::lock_guard lock(mu);
    calling = false;
  }
  called.notify_all();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_), unregister_(o.unregister_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    unregister_ = o.unregister_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ != 0 && unregister_ != nullptr) {
    if (auto s = state_.lock()) unregister_(s, id_);
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : s_(nullptr) {}

Context Context::background() { return Context(); }

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  if (!s_) return reg;  // the background context never ends
  {
    std::unique_lock lock(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace_back(reg.id_, std::move(fn));
      reg.state_ = s_;
      reg.unregister_ = &unregisterCallback;
      return reg;
    }
  }
  fn();
  return reg;
}

Context Context::child() const { return childUntil(std::nullopt); }

Context Context::childUntil(std::optional<Clock::time_point> at) const {
  auto s = std::make_shared<State>();
  if (s_ && s_->deadline && (!at || *s_->deadline <= *at)) {
    s->deadline = s_->deadline;  // the parent ends first anyway
    s->deadlineOwner = s_->deadlineOwner;
  } else if (at) {
    s->deadline = at;
    s->deadlineOwner = s.get();
  }
  if (s_) {
    s->parent = s_;
    // The child alone is captured, which a std::function keeps without an allocation; it holds
    // its parent.
    s->parentLink = onDone([weak = std::weak_ptr<State>(s)] {
      if (auto c = weak.lock()) {
        std::optional<Error> why;
        {
          std::lock_guard lock(c->parent->mu);
          why = c->parent->err;
        }
        c->end(why.value_or(Error(kinds::ContextCanceled)));
      }
    });
  }
  Context c(std::move(s));
  (void)c.done();  // a deadline already passed ends it at once
  return c;
}

Context Context::withDeadline(Clock::time_point at) const { return childUntil(at); }

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const {
  if (!s_) return;
  // Errors never change once made: every plain cancel shares one.
  static const Error canceled(kinds::ContextCanceled);
  s_->end(canceled);
}

void Context::cancel(Error reason) const {
  if (s_) s_->end(std::move(reason));
}

bool Context::done() const {
  if (!s_) return false;
  if (s_->done.load(std::memory_order_acquire)) return true;
  if (!s_->pastDeadline()) return false;
  // Ends the children of the owner too, this one among them (unless another thread is ending
  // the owner right now, which ends this one shortly).
  s_->deadlineOwner->end(Error(kinds::DeadlineExceeded));
  return true;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) return s_->err;
  }
  return Error(kinds::DeadlineExceeded);  // its owner's end is still on its way here
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Context::Weak::Weak(const Context& c) : s_(c.s_) {}

std::optional<Context> Context::Weak::lock() const {
  if (auto s = s_.lock()) return Context(std::move(s));
  return std::nullopt;
}

bool Context::Weak::names(const Context& c) const {
  return !s_.owner_before(c.s_) && !c.s_.owner_before(s_);
}

int pollTimeoutMs(const Context& ctx) {
  const auto at = ctx.deadline();
  if (!at) return -1;
  const auto left = *at - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

}  // namespace fenra
