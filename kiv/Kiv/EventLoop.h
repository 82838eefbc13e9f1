// A single-threaded event loop on epoll: descriptors, timers, host
// callbacks, prepare hooks and the thread's deferred-notification queue.
//
// One iteration (runOnce) runs, in order:
//   1. the prepare hooks: connections drain their flow-outs and write what
//      the host changed since the last iteration;
//   2. one epoll_wait, for no longer than the caller's bound and the next
//      timer, and not at all while callbacks or deferred notifications wait
//      or when a prepare hook did something;
//   3. the descriptor handlers of the events it returned;
//   4. the timers that are due, earliest first;
//   5. the callbacks posted so far (post), in order;
//   6. the activity (Kiv/Activity.h): deferred notifications, until none is
//      queued.
//
// Everything runs on the thread that calls runOnce; only post() and stop()
// may be called from other threads. Handlers may add and remove watches,
// timers and hooks freely, also their own; a watch removed while a batch of
// events is being dispatched gets none of the rest of that batch.
//
// An exception from a host callback (a timer, a posted callback, a hook or
// a descriptor handler) leaves runOnce; the loop stays usable and the
// callback that raised is gone (a timer or posted callback) or stays (a
// watch or hook).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kiv/Export.h"
#include "Kiv/Types.h"

namespace Kiv {

class Activity;

class KIV_EXPORT EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;
  // Events as epoll names them (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP...).
  using Events = U32;
  using WatchHandler = std::function<void(Events)>;
  using Callback = std::function<void()>;
  // Returns true when it did something a host may be waiting for (wrote
  // bytes, ended a connection): the iteration then does not block.
  using PrepareHook = std::function<bool()>;
  using Id = U64;

  // Raises RangeException when epoll or its wake-up descriptor cannot be
  // made.
  EventLoop();
  // Runs the close hooks (connections and listeners end, reason closed),
  // then drops what is left undelivered.
  ~EventLoop();
  EventLoop(EventLoop const&) = delete;
  EventLoop& operator=(EventLoop const&) = delete;

  // ---- Descriptors (level-triggered)

  // Calls `h` with the events that fd reports of `events` (EPOLLERR and
  // EPOLLHUP are always reported). The loop does not own fd: remove the
  // watch before closing it. Raises RangeException when epoll refuses fd.
  Id watchIs(int fd, Events events, WatchHandler h);
  void watchEventsIs(Id watch, Events events);
  Events watchEvents(Id watch) const;
  void watchDel(Id watch);
  std::size_t watchCount() const { return watches_.size(); }

  // ---- Timers (one-shot)

  Id timerIs(Duration delay, Callback fn) {
    return timerAtIs(Clock::now() + delay, std::move(fn));
  }
  Id timerAtIs(TimePoint when, Callback fn);
  // Harmless for a timer that fired or was removed.
  void timerDel(Id timer);
  std::size_t timerCount() const { return timers_.size(); }

  // ---- Host callbacks

  // Runs fn on the loop's thread in a later step 5. Thread-safe; wakes a
  // loop blocked in epoll_wait.
  void post(Callback fn);
  // Called at the start of each iteration, in the order added.
  Id prepareHookIs(PrepareHook fn);
  void prepareHookDel(Id hook);
  // Called once by the destructor, in the order added; for what must end
  // while the loop is still whole.
  Id closeHookIs(Callback fn);
  void closeHookDel(Id hook);

  // The activity run in step 6; null (the default): that of the thread
  // running the iteration (Activity::current()).
  void activityIs(Activity* a) { activity_ = a; }

  // ---- Running

  // One iteration, waiting at most `timeout` for an event (negative: no
  // bound). Returns the number of handlers, timers and callbacks run.
  std::size_t runOnce(Duration timeout);
  // Iterates until stop(), or until nothing is left that could give it
  // work: no watch, timer or prepare hook, nothing posted or queued. A
  // loop fed only by other threads' posts holds a watch or timer while it
  // waits for them.
  void run();
  // Makes run() return after the iteration in progress; thread-safe. A
  // stop() before run() makes the next run() return at once.
  void stop();
  // Iterates until pred() holds or `bound` has passed; returns pred().
  // What tests wait with: never longer than the bound, and no longer than
  // the event takes.
  bool runUntil(std::function<bool()> const& pred, Duration bound);

  // ---- Statistics

  U64 iterations() const { return iterations_; }
  // epoll_wait calls that a signal interrupted (EINTR); the iteration
  // simply goes on.
  U64 interruptedWaits() const { return interruptedWaits_; }

 private:
  struct Watch {
    int fd;
    Events events;
    // Boxed: a handler removed while running stays where it is.
    std::unique_ptr<WatchHandler> handler;
  };
  using TimerKey = std::pair<TimePoint, Id>;

  int waitTimeoutMs(Duration timeout) const;
  bool hasWork() const;
  // Called with postedMutex_ held, so the destructor cannot close the
  // descriptor under a writer on another thread.
  void wake();
  std::size_t dispatchTimers();
  std::size_t dispatchPosted();
  void epollCtl(int op, int fd, Events events, Id id);

  int epfd_ = -1;
  int wakefd_ = -1;
  Id nextId_ = 1;
  std::unordered_map<Id, Watch> watches_;
  std::map<TimerKey, Callback> timers_;
  std::unordered_map<Id, TimePoint> timerWhen_;
  std::map<Id, std::unique_ptr<PrepareHook>> prepareHooks_;
  std::vector<std::pair<Id, Callback>> closeHooks_;
  // Handlers removed during an iteration, destroyed at its end: the one
  // removed may be the one running.
  std::vector<std::unique_ptr<WatchHandler>> deadWatches_;
  std::vector<std::unique_ptr<PrepareHook>> deadHooks_;
  Activity* activity_ = nullptr;
  std::mutex postedMutex_;
  std::deque<Callback> posted_;
  std::atomic<bool> hasPosted_{false};
  std::atomic<bool> stopped_{false};
  int depth_ = 0;
  U64 iterations_ = 0;
  U64 interruptedWaits_ = 0;
};

}  // namespace Kiv
