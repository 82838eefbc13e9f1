// The client commands: each connects to the agent, waits for complete
// copies of Config and Status, and works on those copies only. Exit codes
// are those of Exit.h; errors are raised as CommandError.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Kiv/Types.h"

namespace extmgr {

struct ClientArgs {
  std::string socket;
  std::string record;  // --record FILE; empty: none
  bool json = false;
  // show, info, scan: descriptions in full in text.
  bool full = false;
  // -q: -1 (errors only), -v: 1 (notes about the connection too).
  int verbosity = 0;
  // Bound of every wait: the initial sync, and the outcome of a change.
  std::chrono::seconds timeout{60};
};

int runShow(ClientArgs const& a, std::string const& what);
int runList(ClientArgs const& a);
// Every generation of one extension file, in full.
int runInfo(ClientArgs const& a, std::string const& file);
int runWatch(ClientArgs const& a);
int runInstall(ClientArgs const& a, std::string const& file, bool force,
               std::optional<Kiv::U32> index);
int runUninstall(ClientArgs const& a, std::string const& file);
int runDir(ClientArgs const& a, std::string const& path);
int runLog(std::string const& file);

}  // namespace extmgr
