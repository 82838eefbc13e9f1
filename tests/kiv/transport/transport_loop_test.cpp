// The event loop on its own: timers, descriptors removed mid-batch, posted
// callbacks from other threads, stop, bounded waits, interrupted waits and
// the deferred-notification queue.
#include <sys/epoll.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <thread>

#include "Kiv/Activity.h"
#include "tests/support/generic_support.h"
#include "transport_support.h"

namespace {

using namespace transport_test;

TEST(EventLoopTimers, FireInDeadlineOrderAndNotWhenRemoved) {
  EventLoop loop;
  std::vector<int> fired;
  loop.timerIs(30ms, [&] { fired.push_back(3); });
  loop.timerIs(10ms, [&] { fired.push_back(1); });
  EventLoop::Id gone = loop.timerIs(15ms, [&] { fired.push_back(99); });
  loop.timerIs(20ms, [&] { fired.push_back(2); });
  loop.timerDel(gone);
  loop.timerDel(gone);  // twice is harmless
  EXPECT_EQ(loop.timerCount(), 3u);
  ASSERT_TRUE(loop.runUntil([&] { return fired.size() == 3; }, kBound));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(EventLoopTimers, ATimerRearmingItselfDoesNotHoldTheIteration) {
  EventLoop loop;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    loop.timerIs(0ms, tick);
  };
  loop.timerIs(0ms, tick);
  // Each iteration runs the timers due when it started: one tick each.
  for (int i = 0; i < 5; ++i) loop.runOnce(kBound);
  EXPECT_EQ(ticks, 5);
}

TEST(EventLoopWaits, RunUntilIsBoundedAndReturnsAsSoonAsThePredicateHolds) {
  EventLoop loop;
  auto const start = EventLoop::Clock::now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 50ms));
  EXPECT_GE(EventLoop::Clock::now() - start, 50ms);

  bool done = false;
  loop.timerIs(5ms, [&] { done = true; });
  EXPECT_TRUE(loop.runUntil([&] { return done; }, kBound));
}

// Two readable pipes whose handlers each remove the other's watch: exactly
// one runs, whichever epoll reports first.
TEST(EventLoopWatches, AWatchRemovedEarlierInTheBatchIsNotCalled) {
  EventLoop loop;
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  int calls = 0;
  EventLoop::Id wa = 0, wb = 0;
  wa = loop.watchIs(a[0], EPOLLIN, [&](U32) {
    ++calls;
    loop.watchDel(wb);
    loop.watchDel(wa);  // itself, while running
  });
  wb = loop.watchIs(b[0], EPOLLIN, [&](U32) {
    ++calls;
    loop.watchDel(wa);
    loop.watchDel(wb);
  });
  loop.runOnce(kBound);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.watchCount(), 0u);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(EventLoopWatches, InterestChangesTakeEffect) {
  EventLoop loop;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  U32 seen = 0;
  EventLoop::Id w = loop.watchIs(p[1], 0, [&](U32 ev) { seen |= ev; });
  loop.runOnce(0ms);
  EXPECT_EQ(seen, 0u);
  loop.watchEventsIs(w, EPOLLOUT);
  EXPECT_EQ(loop.watchEvents(w), static_cast<U32>(EPOLLOUT));
  loop.runOnce(kBound);
  EXPECT_TRUE(seen & EPOLLOUT);
  loop.watchDel(w);
  ::close(p[0]);
  ::close(p[1]);
}

// What a prepare hook did (a connection that ended while writing) may be
// what the host waits for: the iteration then does not block.
TEST(EventLoopWaits, APrepareHookThatDidSomethingKeepsTheWaitShort) {
  EventLoop loop;
  bool done = false, boundPassed = false;
  loop.prepareHookIs([&] { return !std::exchange(done, true); });
  loop.timerIs(kBound, [&] { boundPassed = true; });
  loop.runOnce(kBound);
  EXPECT_TRUE(done);
  EXPECT_FALSE(boundPassed);
}

TEST(EventLoopThreads, PostedCallbacksRunOnTheLoopThreadInOrderAndStopEndsRun) {
  EventLoop loop;
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::thread::id const loopThread = std::this_thread::get_id();
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i)
        loop.post([&, t, i] {
          if (std::this_thread::get_id() != loopThread) ++offThread;
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
    });
  // What keeps run() waiting for the posts; the stop removes it.
  EventLoop::Id const hold = loop.timerIs(kBound, [] {});
  std::thread stopper([&] {
    for (auto& p : posters) p.join();
    // After every post: run() must still deliver them all before it ends.
    loop.post([&] {
      loop.stop();
      loop.timerDel(hold);
    });
  });
  loop.run();
  stopper.join();
  loop.runOnce(0ms);
  EXPECT_EQ(offThread.load(), 0);
  for (auto const& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPosts));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

// run() on its own thread, bounded: a run() that would block for good is
// stopped and reported instead of hanging the suite.
bool runReturns(EventLoop& loop) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread t([&] {
    loop.run();
    done.set_value();
  });
  bool const ok = returned.wait_for(kBound) == std::future_status::ready;
  if (!ok) loop.stop();
  t.join();
  return ok;
}

// With nothing left that could wake it, run() returns; what is still
// registered keeps it going.
TEST(EventLoopRun, ReturnsOnceNothingIsLeftToWaitFor) {
  EventLoop loop;
  std::vector<int> fired;
  loop.timerIs(5ms, [&] {
    fired.push_back(1);
    // Re-armed from its own callback: still something to wait for.
    loop.timerIs(5ms, [&] { fired.push_back(2); });
  });
  ASSERT_TRUE(runReturns(loop)) << "run() blocked with nothing to wait for";
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.timerCount(), 0u);

  // A watched descriptor keeps it running until a timer stops it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EventLoop::Id const w = loop.watchIs(fds[0], EPOLLIN, [](U32) {});
  bool stopped = false;
  loop.timerIs(5ms, [&] {
    stopped = true;
    loop.stop();
  });
  EXPECT_TRUE(runReturns(loop));
  EXPECT_TRUE(stopped);
  loop.watchDel(w);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoopThreads, StopBeforeRunReturnsAtOnce) {
  EventLoop loop;
  loop.stop();
  loop.run();
  SUCCEED();
}

TEST(EventLoopErrors, ARaisingCallbackLeavesTheLoopUsable) {
  EventLoop loop;
  int later = 0;
  loop.post([] { throw std::runtime_error("host bug"); });
  loop.post([&] { ++later; });
  EXPECT_THROW(loop.runOnce(0ms), std::runtime_error);
  loop.runOnce(0ms);
  EXPECT_EQ(later, 1);
}

// A signal that interrupts epoll_wait is counted and the loop goes on.
volatile sig_atomic_t alarms = 0;
void onAlarm(int) { alarms = alarms + 1; }

TEST(EventLoopWaits, SignalsInterruptingTheWaitAreAbsorbed) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onAlarm;  // no SA_RESTART: epoll_wait fails with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 2000}, {0, 2000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  alarms = 0;
  EventLoop loop;
  bool fired = false;
  loop.timerIs(100ms, [&] { fired = true; });
  bool const ok = loop.runUntil([&] { return fired && alarms >= 5; }, kBound);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_GT(loop.interruptedWaits(), 0u);
}

// Deferred notifications are delivered by the loop, once per burst.
TEST(EventLoopActivity, DeferredNotificationsAreDeliveredEachIteration) {
  EventLoop loop;
  Ptr<Config> c = Extension::configFactory("cfg");
  Ptr<Kiv::GenericIf> g = Kiv::KivType::genericIf(c.ptr(), false);
  Ptr<generic_test::Recorder> events = generic_test::subscribe(g);
  g->deferredDeliveryIs(true);
  c->extensionsDirIs("/a");
  c->extensionsDirIs("/b");
  EXPECT_TRUE(events->events.empty());
  // Queued notifications make the wait return at once.
  loop.runOnce(kBound);
  EXPECT_EQ(events->take(), std::vector<std::string>{"259"});
  EXPECT_EQ(Kiv::Activity::current()->queueCount(), 0u);
}

}  // namespace
