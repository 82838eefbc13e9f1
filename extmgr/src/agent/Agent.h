// The extension agent: owns Config and Status, keeps Config on disk,
// finds extension files and installs what Config asks for. It learns of
// Config changes only through Config's notifiees, so a change made by a
// replicated client drives it exactly like a local one.
//
// Event-loop use: poll watchFd(), wakeFd() and doneFd(); when readable
// call handleWatch(), handleWake() or handleDone(). Work that a Config
// change asks for is deferred to handleWake(), never done inside the
// notification. Installs and uninstalls run one at a time on a worker
// thread, so the loop goes on serving while an installer runs; the
// worker is given plain data and returns plain data, and only the loop's
// thread touches the model.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/Demuxer.h"
#include "agent/ConfigStore.h"
#include "agent/Installer.h"
#include "agent/Requests.h"
#include "agent/Scanner.h"
#include "agent/Worker.h"
#include "common/Sys.h"

namespace extmgr {

struct AgentOptions {
  std::string stateDir;
  std::string installRoot;
  std::optional<std::string> extensionsDir;  // unset: Config's
  std::string installerCommand;              // empty: built-in installer
  std::chrono::seconds installerTimeout{300};
};

class Agent {
 public:
  explicit Agent(AgentOptions opts);
  ~Agent();
  Agent(Agent const&) = delete;
  Agent& operator=(Agent const&) = delete;

  Kiv::Ptr<Extension::Config> const& config() const { return config_; }
  Kiv::Ptr<Extension::Status> const& status() const { return status_; }
  // Clients' requests and their answers (see Requests.h).
  Kiv::Ptr<Extension::Config> const& requests() const {
    return requests_.requests();
  }
  Kiv::Ptr<Extension::Status> const& outcomes() const {
    return requests_.outcomes();
  }

  // Locks the state directory (another agent holding it raises Error
  // naming its pid, before anything is read or changed), loads the state
  // file (a corrupt one raises StateError before anything is changed),
  // recovers interrupted installs, scans and applies Config.
  // initializationStatus goes inProgress, then completed or failed once
  // the installs it started have finished.
  void start();

  int watchFd() const { return scanner_.watchFd(); }
  int wakeFd() const { return wake_.get(); }
  int doneFd() const { return worker_.doneFd(); }
  void handleWatch();
  void handleWake();
  void handleDone();
  // True while a Config change waits for handleWake().
  bool pending() const { return pending_; }
  // True while an install or uninstall runs.
  bool busy() const { return worker_.busy(); }
  // For hosts without an event loop: handles the agent's descriptors until
  // nothing is pending or running; false when `bound` passed first.
  bool settle(std::chrono::milliseconds bound);
  // A client's connection ended: its requests go.
  void connectionEnded(Kiv::NboAttrLog::Demuxer const* connection) {
    requests_.connectionEnded(connection);
  }

  // Why the last Config change could not be saved; empty once a save
  // succeeds. Such a change is undone at the next handleWake(), and the
  // Status of what it touched says so.
  std::string const& saveError() const { return saveError_; }

  // Names the client a Config change came from, for the agent's log line
  // ("client pid 12 uid 1000"). Unset: changes are not logged.
  using PeerNamer = std::function<std::string(Kiv::NboAttrLog::Demuxer const&)>;
  void peerNamerIs(PeerNamer n) { peerNamer_ = std::move(n); }

 private:
  class ConfigWatcher;
  class InstallationWatcher;

  // Concurrent changes: two clients that give the same index to different
  // files at once would leave only the later file. The agent notices the
  // replacement and moves the earlier file to a free index.
  void noteReplacement(Kiv::U32 index);
  void resolveConflicts();
  void configChanged(bool dirChanged);
  void logOrigin(std::string const& what) const;
  // initializationStatus completed or failed, with what recovery did
  // (`notes`) and what could not be done.
  void finishInitialization(std::vector<std::string> const& notes);
  void trackInstallation(Kiv::U32 index);
  // A change that could not be saved: Config goes back to what is on disk.
  struct Unsaved {
    std::string why;
    bool dir = false;
    // The files whose installations changed, and whether the change
    // removed them from Config.
    std::vector<std::pair<std::string, bool>> files;
  };
  Unsaved revertUnsaved();
  void reportUnsaved(Unsaved const& u, bool dirPart);
  void wake();
  // Brings the install root in line with Config, one install or uninstall
  // at a time: starts the next one on the worker and returns, and runs
  // again when it is done. With nothing left to do it answers requests.
  void apply();
  bool startRemoval(std::set<std::string> const& wantedNames);
  bool startInstall(std::string const& filename, bool force);
  // New content of an installed file: one job checks it in full, and only
  // then uninstalls the old generation and installs the new one.
  bool startReplacement(InstallRecord const& old, Extension::Info& now,
                        bool force);
  void startJob(Extension::Info& info, std::string const& doing);
  void idle();
  void fillOutcome(std::string const& filename, Extension::Info& out) const;
  bool wanted(std::string const& filename) const;
  std::string refusal(Extension::Info const& info) const;
  void markInstalled(Extension::Info& info, InstallRecord const& rec);
  Kiv::Ptr<Extension::Info> infoOfRecord(InstallRecord const& rec);

  // An install or uninstall on the worker: plain data in and out.
  struct Job {
    enum Kind { install, uninstall, replace } kind = install;
    InstallRequest request;  // install, replace
    bool force = false;      // Config's force when it started
    InstallRecord record;    // uninstall: what goes; install: what was written
    InstallRecord previous;  // replace: the generation it replaces
    bool removed = false;    // replace: `previous` was uninstalled
    std::string error;       // empty: done
  };
  void finishInstall(Job const& j);
  void runJob(Job& job);
  void finishJob();
  // An attempt that failed is not repeated for the same content and force
  // until a client asks again: an installer may take minutes to fail.
  struct Attempt {
    std::string digest;
    bool force;
  };

  AgentOptions opts_;
  Kiv::Ptr<Extension::Config> config_;
  Kiv::Ptr<Extension::Status> status_;
  // Config as the state file holds it.
  Kiv::Ptr<Extension::Config> saved_;
  ConfigStore store_;
  Installer installer_;
  Scanner scanner_;
  Requests requests_;
  UniqueFd lock_;
  UniqueFd wake_;
  // Before the worker, which joins its thread when it goes.
  std::unique_ptr<Job> job_;  // shared with the worker while it runs
  Worker worker_;
  bool pending_ = false;
  bool dirChanged_ = false;
  bool started_ = false;
  bool initializing_ = false;  // initializationStatus waits for idle()
  std::vector<std::string> initNotes_;
  std::map<std::string, Attempt> failedInstall_;
  std::set<std::string> failedUninstall_;
  bool reverting_ = false;
  std::string saveError_;
  // Files whose statusDetail tells of a change that could not be saved: it
  // stays until the next change is saved.
  std::set<std::string> unsaved_;
  struct Deletion {
    Kiv::U32 index;
    std::string filename;
    bool force;
    // Held, so no later connection can take its address while compared.
    Kiv::Ptr<Kiv::NboAttrLog::Demuxer> connection;
    Kiv::U64 message;
  };
  std::optional<Deletion> lastDeletion_;
  std::vector<Deletion> displaced_;
  PeerNamer peerNamer_;
  Kiv::Ptr<ConfigWatcher> configWatcher_;
  std::map<Kiv::U32, Kiv::Ptr<InstallationWatcher>> installationWatchers_;
};

}  // namespace extmgr
