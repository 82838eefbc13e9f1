// Exit codes of every command, and the error that carries one.
#pragma once

#include <string>

#include "common/Sys.h"

namespace extmgr {

namespace exitcode {
constexpr int ok = 0;
// A runtime fault: no agent at the socket, unreadable files, a state or
// install root the agent cannot use.
constexpr int fault = 1;
constexpr int usage = 2;
// The agent's state file is corrupt or unreadable.
constexpr int state = 3;
// The agent reported that the change did not take: not installed, not
// uninstalled, the new directory could not be read.
constexpr int failed = 4;
// No outcome within --timeout.
constexpr int timeout = 5;
// The agent refused the change: this user's copy of Config is read-only.
constexpr int denied = 6;
// The connection to the agent ended (it stopped or crashed).
constexpr int ended = 7;
}  // namespace exitcode

// An error a command reports as one line, with its exit code.
class CommandError : public Error {
 public:
  CommandError(int code, std::string const& what) : Error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace extmgr
