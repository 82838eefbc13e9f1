// One piece of blocking work at a time on a thread of its own, so the
// event loop that started it goes on serving. The loop polls doneFd();
// once it is readable, finish() joins the thread. The work is given plain
// data and leaves plain data: it must not touch the model, which belongs
// to the loop's thread.
#pragma once

#include <functional>
#include <thread>

#include "common/Sys.h"

namespace extmgr {

class Worker {
 public:
  Worker();
  // Waits for work still running.
  ~Worker();
  Worker(Worker const&) = delete;
  Worker& operator=(Worker const&) = delete;

  // Runs `work` on a new thread; only while !busy(). `work` must not
  // throw.
  void start(std::function<void()> work);
  bool busy() const { return thread_.joinable(); }
  int doneFd() const { return done_.get(); }
  // After doneFd() became readable: joins, so what the work wrote is
  // visible here. False when nothing had finished.
  bool finish();

 private:
  UniqueFd done_;
  std::thread thread_;
};

}  // namespace extmgr
