// The extension agent: owns Config and Status, keeps Config on disk,
// finds extension files and installs what Config asks for. It learns of
// Config changes only through Config's notifiees, so a change made by a
// replicated client drives it exactly like a local one.
//
// Event-loop use: poll watchFd() and wakeFd(); when readable call
// handleWatch() or handleWake(). Work that a Config change asks for is
// deferred to handleWake(), never done inside the notification.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigStore.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Demuxer.h"
#include "Installer.h"
#include "Scanner.h"
#include "Sys.h"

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

  // Locks the state directory (another agent holding it raises Error
  // naming its pid, before anything is read or changed), loads the state
  // file (a corrupt one raises StateError before anything is changed),
  // recovers interrupted installs, scans and applies Config.
  // initializationStatus goes inProgress, then completed or failed.
  void start();

  int watchFd() const { return scanner_.watchFd(); }
  int wakeFd() const { return wake_.get(); }
  void handleWatch();
  void handleWake();
  // True while a Config change waits for handleWake().
  bool pending() const { return pending_; }

  // Why the last Config change could not be saved; empty once a save
  // succeeds. Such a change is undone at the next handleWake(), and the
  // Status of what it touched says so.
  std::string const& saveError() const { return saveError_; }

  // Names the client a Config change came from, for the agent's log line
  // ("client pid 12 uid 1000"). Unset: changes are not logged.
  using PeerNamer =
      std::function<std::string(Kiv::NboAttrLog::Demuxer const&)>;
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
    std::vector<std::string> files;
  };
  Unsaved revertUnsaved();
  void reportUnsaved(Unsaved const& u);
  void apply();
  InstallRequest requestFor(Extension::Info const& info, bool forced);
  // The new content of an installed file, checked in full before its old
  // generation is uninstalled; null (and the new Info says why) if it
  // cannot replace it.
  std::optional<StagedInstall> stageReplacement(std::string const& filename,
                                                bool force);
  bool wanted(std::string const& filename) const;
  std::string refusal(Extension::Info const& info) const;
  void markInstalled(Extension::Info& info, InstallRecord const& rec);
  Kiv::Ptr<Extension::Info> infoOfRecord(InstallRecord const& rec);

  AgentOptions opts_;
  Kiv::Ptr<Extension::Config> config_;
  Kiv::Ptr<Extension::Status> status_;
  // Config as the state file holds it.
  Kiv::Ptr<Extension::Config> saved_;
  ConfigStore store_;
  Installer installer_;
  Scanner scanner_;
  UniqueFd lock_;
  UniqueFd wake_;
  bool pending_ = false;
  bool dirChanged_ = false;
  bool started_ = false;
  bool reverting_ = false;
  std::string saveError_;
  // Replacements that failed their check, by file name: content digest and
  // why, so the same content is not read again on every event.
  std::map<std::string, std::pair<std::string, std::string>> stageFailures_;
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
