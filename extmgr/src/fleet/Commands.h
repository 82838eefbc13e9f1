// `extmgr bridge` and `extmgr fleet ...`: their command-line options and
// how they run. Part of the program only: the libraries know nothing of
// the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace CLI {
class App;
}

namespace extmgr::fleet {

class CommandSet {
 public:
  // Adds the subcommands to `app`; `socket` is the agent socket's default.
  CommandSet(CLI::App& app, std::string const& socket);
  ~CommandSet();
  // The exit code when one of these commands was chosen and has run.
  std::optional<int> run();

 private:
  struct Impl;
  static std::optional<int> dispatch(Impl& m);
  std::unique_ptr<Impl> impl_;
};

}  // namespace extmgr::fleet
