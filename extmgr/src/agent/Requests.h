// Clients' requests to act on a file again and to hear the outcome of
// that very attempt, even when its text is what Status said before. They
// travel in two roots of the program's own, mounted beside Config and
// Status; the model types stay as they are:
//
//   "requests" (an Extension::Config, writable for clients that may
//     change Config): installation R names the file a client asks about.
//     R is the client's ticket, picked at random; the client deletes it
//     once it has read the answer, and the agent deletes the tickets of a
//     connection that ended.
//   "outcomes" (an Extension::Status, read-only for clients): once the
//     agent has acted on ticket R and has nothing left to do, info[FILE/R]
//     holds the file's presence and status as they then stood, and
//     info[OTHER/R] the status of every other file the agent installed or
//     uninstalled meanwhile. They go with the ticket.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/Demuxer.h"

namespace extmgr {

class Requests {
 public:
  // Called inside a notification when a ticket comes or goes: it must only
  // note that work waits.
  using Wake = std::function<void()>;
  // Fills the outcome of a ticket for `filename`.
  using Fill =
      std::function<void(std::string const& filename, Extension::Info& out)>;

  explicit Requests(Wake wake);
  ~Requests();
  Requests(Requests const&) = delete;
  Requests& operator=(Requests const&) = delete;

  Kiv::Ptr<Extension::Config> const& requests() const { return requests_; }
  Kiv::Ptr<Extension::Status> const& outcomes() const { return outcomes_; }

  // Takes in the tickets that came and went since the last call; drops
  // what a connection holds beyond its bound.
  void handle();
  // Marks the new tickets as being acted on and returns their files, each
  // of which is to be tried again.
  std::vector<std::string> arm();
  bool anyArmed() const;
  // What the agent did to a file, for the armed tickets' answers.
  void effectIs(std::string const& filename, Extension::Info::Status status,
                std::string const& detail);
  // The agent has nothing left to do: answers every armed ticket.
  void answer(Fill const& fill);
  void connectionEnded(Kiv::NboAttrLog::Demuxer const* connection);

  static constexpr std::size_t kTicketsPerConnection = 16;

 private:
  class Watcher;
  struct Ticket {
    std::string filename;
    Kiv::Ptr<Kiv::NboAttrLog::Demuxer> connection;
    enum State { waiting, armed, answered } state = waiting;
    std::size_t effectsFrom = 0;
  };
  struct Effect {
    std::string filename;
    Extension::Info::Status status;
    std::string detail;
  };
  void take(Kiv::U32 ticket, Kiv::Ptr<Kiv::NboAttrLog::Demuxer> const& from);
  void drop(Kiv::U32 ticket);

  Wake wake_;
  Kiv::Ptr<Extension::Config> requests_;
  Kiv::Ptr<Extension::Status> outcomes_;
  Kiv::Ptr<Watcher> watcher_;
  std::map<Kiv::U32, Ticket> tickets_;
  std::map<Kiv::U32, Kiv::Ptr<Kiv::NboAttrLog::Demuxer>> changed_;
  std::vector<Kiv::U32> ended_;  // tickets of connections that ended
  std::vector<Effect> effects_;
};

}  // namespace extmgr
