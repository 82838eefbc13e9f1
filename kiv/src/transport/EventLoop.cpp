#include "Kiv/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Kiv/Activity.h"
#include "Kiv/Exception.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/Text.h"

namespace Kiv {

namespace {
[[noreturn]] void sysFail(char const* what) {
  int const e = errno;
  throwRangeException(format("event loop: %s: %s", what, std::strerror(e)));
}

}  // namespace

EventLoop::EventLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) sysFail("epoll_create1");
  wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ < 0) {
    ::close(epfd_);
    sysFail("eventfd");
  }
  // Id 0 is the wake-up descriptor; watch ids start at 1.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) < 0) {
    ::close(wakefd_);
    ::close(epfd_);
    sysFail("epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  // Hooks may remove themselves and each other while they run.
  while (!closeHooks_.empty()) {
    Callback fn = std::move(closeHooks_.front().second);
    closeHooks_.erase(closeHooks_.begin());
    try {
      fn();
    } catch (...) {
      // Nothing to report to from a destructor.
    }
  }
  {
    // A post() or stop() from another thread may still be writing to the
    // wake-up descriptor after this loop saw its effect and returned.
    std::lock_guard<std::mutex> lock(postedMutex_);
    ::close(wakefd_);
  }
  ::close(epfd_);
}

// ---- Descriptors

void EventLoop::epollCtl(int op, int fd, Events events, Id id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, op, fd, &ev) < 0) sysFail("epoll_ctl");
}

EventLoop::Id EventLoop::watchIs(int fd, Events events, WatchHandler h) {
  Id const id = nextId_++;
  epollCtl(EPOLL_CTL_ADD, fd, events, id);
  watches_.emplace(
      id, Watch{fd, events, std::make_unique<WatchHandler>(std::move(h))});
  return id;
}

void EventLoop::watchEventsIs(Id watch, Events events) {
  auto it = watches_.find(watch);
  if (it == watches_.end() || it->second.events == events) return;
  epollCtl(EPOLL_CTL_MOD, it->second.fd, events, watch);
  it->second.events = events;
}

EventLoop::Events EventLoop::watchEvents(Id watch) const {
  auto it = watches_.find(watch);
  return it == watches_.end() ? 0 : it->second.events;
}

void EventLoop::watchDel(Id watch) {
  auto it = watches_.find(watch);
  if (it == watches_.end()) return;
  epoll_event ev{};
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, &ev);
  deadWatches_.push_back(std::move(it->second.handler));
  watches_.erase(it);
}

// ---- Timers

EventLoop::Id EventLoop::timerAtIs(TimePoint when, Callback fn) {
  Id const id = nextId_++;
  timers_.emplace(TimerKey{when, id}, std::move(fn));
  timerWhen_.emplace(id, when);
  return id;
}

void EventLoop::timerDel(Id timer) {
  auto it = timerWhen_.find(timer);
  if (it == timerWhen_.end()) return;
  timers_.erase(TimerKey{it->second, timer});
  timerWhen_.erase(it);
}

std::size_t EventLoop::dispatchTimers() {
  if (timers_.empty()) return 0;
  // Only the timers due now: one that a callback adds, even for now, waits
  // for the next iteration, so a timer re-arming itself cannot hold the
  // loop.
  TimePoint const now = Clock::now();
  std::vector<TimerKey> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now;
       ++it)
    due.push_back(it->first);
  std::size_t n = 0;
  for (TimerKey const& k : due) {
    auto it = timers_.find(k);
    if (it == timers_.end()) continue;  // removed by an earlier callback
    Callback fn = std::move(it->second);
    timers_.erase(it);
    timerWhen_.erase(k.second);
    ++n;
    fn();
  }
  return n;
}

// ---- Callbacks

void EventLoop::post(Callback fn) {
  std::lock_guard<std::mutex> lock(postedMutex_);
  posted_.push_back(std::move(fn));
  hasPosted_.store(true, std::memory_order_release);
  wake();
}

void EventLoop::wake() {
  U64 one = 1;
  // Only fails when the counter is saturated, which wakes the loop anyway.
  [[maybe_unused]] ssize_t r = ::write(wakefd_, &one, sizeof one);
}

std::size_t EventLoop::dispatchPosted() {
  if (!hasPosted_.load(std::memory_order_acquire)) return 0;
  std::deque<Callback> batch;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    batch.swap(posted_);
    hasPosted_.store(false, std::memory_order_release);
  }
  std::size_t n = 0;
  while (!batch.empty()) {
    Callback fn = std::move(batch.front());
    batch.pop_front();
    ++n;
    try {
      fn();
    } catch (...) {
      // The rest of the batch still runs, later.
      std::lock_guard<std::mutex> lock(postedMutex_);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        posted_.push_front(std::move(*it));
      if (!posted_.empty()) hasPosted_.store(true, std::memory_order_release);
      throw;
    }
  }
  return n;
}

EventLoop::Id EventLoop::prepareHookIs(PrepareHook fn) {
  Id const id = nextId_++;
  prepareHooks_.emplace(id, std::make_unique<PrepareHook>(std::move(fn)));
  return id;
}

void EventLoop::prepareHookDel(Id hook) {
  auto it = prepareHooks_.find(hook);
  if (it == prepareHooks_.end()) return;
  deadHooks_.push_back(std::move(it->second));
  prepareHooks_.erase(it);
}

EventLoop::Id EventLoop::closeHookIs(Callback fn) {
  Id const id = nextId_++;
  closeHooks_.emplace_back(id, std::move(fn));
  return id;
}

void EventLoop::closeHookDel(Id hook) {
  for (auto it = closeHooks_.begin(); it != closeHooks_.end(); ++it)
    if (it->first == hook) {
      closeHooks_.erase(it);
      return;
    }
}

// ---- Running

int EventLoop::waitTimeoutMs(Duration timeout) const {
  if (hasPosted_.load(std::memory_order_acquire)) return 0;
  Activity* a = activity_ ? activity_ : Activity::current();
  if (a->queueCount()) return 0;
  Duration wait = timeout;  // negative: no bound
  if (!timers_.empty()) {
    Duration const t =
        std::max(Duration::zero(), timers_.begin()->first.first - Clock::now());
    if (wait < Duration::zero() || t < wait) wait = t;
  }
  if (wait < Duration::zero()) return -1;
  // Rounded up: waking early would spin until the timer is due.
  auto const ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::size_t EventLoop::runOnce(Duration timeout) {
  ++iterations_;
  std::size_t n = 0;
  // A handler may run a nested iteration; the outermost one sweeps.
  ++depth_;
  ScopeExit sweep([this] {
    if (--depth_ > 0) return;
    deadWatches_.clear();
    deadHooks_.clear();
  });

  // 1. Prepare hooks; one added or removed meanwhile is seen or skipped.
  bool busy = false;
  for (auto it = prepareHooks_.begin(); it != prepareHooks_.end();) {
    Id const id = it->first;
    PrepareHook* fn = it->second.get();
    if ((*fn)()) {
      busy = true;
      ++n;
    }
    it = prepareHooks_.upper_bound(id);
  }

  // 2. Wait.
  std::array<epoll_event, 64> events;
  int const got =
      ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()),
                   busy ? 0 : waitTimeoutMs(timeout));
  if (got < 0) {
    if (errno != EINTR) sysFail("epoll_wait");
    ++interruptedWaits_;
  }

  // 3. Descriptors. A watch removed by an earlier handler of the batch is
  // not found any more.
  for (int i = 0; i < got; ++i) {
    Id const id = events[static_cast<std::size_t>(i)].data.u64;
    if (id == 0) {
      U64 count;
      [[maybe_unused]] ssize_t r = ::read(wakefd_, &count, sizeof count);
      continue;
    }
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    ++n;
    WatchHandler* h = it->second.handler.get();
    (*h)(events[static_cast<std::size_t>(i)].events);
  }

  // 4.-6.
  n += dispatchTimers();
  n += dispatchPosted();
  Activity* a = activity_ ? activity_ : Activity::current();
  n += a->run();
  return n;
}

bool EventLoop::hasWork() const {
  if (!watches_.empty() || !timers_.empty() || !prepareHooks_.empty() ||
      hasPosted_.load(std::memory_order_acquire))
    return true;
  Activity* a = activity_ ? activity_ : Activity::current();
  return a->queueCount() != 0;
}

void EventLoop::run() {
  // With nothing to wait for, an unbounded wait would never end.
  while (!stopped_.exchange(false, std::memory_order_acq_rel) && hasWork())
    runOnce(Duration(-1));
}

void EventLoop::stop() {
  std::lock_guard<std::mutex> lock(postedMutex_);
  stopped_.store(true, std::memory_order_release);
  wake();
}

bool EventLoop::runUntil(std::function<bool()> const& pred, Duration bound) {
  TimePoint const end = Clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    TimePoint const now = Clock::now();
    if (now >= end) return false;
    runOnce(end - now);
  }
}

}  // namespace Kiv
