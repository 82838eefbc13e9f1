/*
 * Runs one callable on a thread and signals its end through an eventfd: the thread writes 1 after
 * the work, and finish() takes that count and joins, which frees the worker for the next start().
 */
#include "agent/Worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace extmgr {

Worker::Worker() : done_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!done_) throwErrno("cannot create an event descriptor", errno);
}

Worker::~Worker() {
  if (thread_.joinable()) thread_.join();
}

void Worker::start(std::function<void()> work) {
  if (busy()) throw Error("internal: work started while other work runs");
  try {
    thread_ = std::thread([this, w = std::move(work)] {
      w();
      std::uint64_t one = 1;
      (void)!::write(done_.get(), &one, sizeof one);
    });
  } catch (std::system_error const& e) {
    throw Error(std::string("cannot start a thread: ") + e.what());
  }
}

bool Worker::finish() {
  std::uint64_t n = 0;
  // Reading resets the counter, so doneFd() stops polling readable; with nothing written the
  // non-blocking read fails at once.
  if (::read(done_.get(), &n, sizeof n) != sizeof n || !thread_.joinable())
    return false;
  thread_.join();
  return true;
}

}  // namespace extmgr
