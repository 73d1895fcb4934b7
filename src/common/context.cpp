#include "common/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fenra {

struct Context::State {
  std::mutex mu;
  // Set under mu; read without it by Context::done, which every wait asks.
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  // In the order they were added, so sorted by id; most contexts have one or two.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // A context keeps its parent alive: a chain of children made in one expression must still
  // hear when the top ends.
  std::shared_ptr<State> parent;
  // The registration that ties this context to its parent, dropped with this state so that a
  // long-lived parent does not collect the callbacks of its finished children.
  Registration parentLink;
  std::uint64_t timerId = 0;
  // While end() runs the callbacks (outside mu), and on which thread: a registration dropped on
  // another thread meanwhile waits until they are done, since what its callback touches (an
  // executor, a socket) may go away right after; one dropped by a callback itself does not.
  bool calling = false;
  std::thread::id callingThread;
  std::condition_variable called;

  ~State();
  void end(Error reason);
};

namespace {

// One thread sleeps until the nearest deadline of all contexts and ends the ones that are due.
// It is never joined: it lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* t = new DeadlineTimer();  // intentionally leaked; see above
    return *t;
  }

  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = nextId_++;
    auto it = byTime_.emplace(at, Entry{id, std::move(s)});
    byId_.emplace(id, it);
    // Only a deadline before the one the timer thread sleeps until needs it awake; waking it
    // for every later one costs a thread switch per bounded wait. A thread that wakes for a
    // deadline removed meanwhile just looks again.
    if (at < sleepingUntil_) {
      sleepingUntil_ = at;
      cv_.notify_one();
    }
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = byId_.find(id); it != byId_.end()) {
      byTime_.erase(it->second);
      byId_.erase(it);
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  using TimeMap = std::multimap<Context::Clock::time_point, Entry>;

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        sleepingUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: the entry may be removed while the lock is released during the wait.
      const Context::Clock::time_point due = first->first;
      if (Context::Clock::now() < due) {
        sleepingUntil_ = due;
        cv_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second.state);
      byId_.erase(first->second.id);
      byTime_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->end(Error(kinds::DeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimeMap byTime_;
  std::map<std::uint64_t, TimeMap::iterator> byId_;
  std::uint64_t nextId_ = 1;
  // The time the thread sleeps until (max while it waits for a first deadline).
  Context::Clock::time_point sleepingUntil_ = Context::Clock::time_point::max();
};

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

Context::State::~State() {
  if (timerId != 0) DeadlineTimer::instance().remove(timerId);
}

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

Context Context::child() const {
  auto s = std::make_shared<State>();
  if (s_) {
    s->deadline = deadline();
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
  return Context(std::move(s));
}

Context Context::withDeadline(Clock::time_point at) const {
  Context c = child();
  {
    std::lock_guard lock(c.s_->mu);
    if (c.s_->done.load(std::memory_order_relaxed)) return c;
    if (c.s_->deadline && *c.s_->deadline <= at) return c;  // the parent ends first anyway
    c.s_->deadline = at;
  }
  if (at <= Clock::now()) {
    c.s_->end(Error(kinds::DeadlineExceeded));
  } else {
    c.s_->timerId = DeadlineTimer::instance().add(at, c.s_);
  }
  return c;
}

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

bool Context::done() const { return s_ && s_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

}  // namespace fenra
