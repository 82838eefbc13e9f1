// A client's connection to the agent: replicated copies of Config and
// Status, kept in step through the attribute log on an event loop.
//
// connect() opens the socket; waitSynced() runs the loop until the agent
// has declared its roots and finished their initial transfers: their
// entries in the connection's root directory reach Dir::stateSynced, and
// every member the agent instantiated has reported its own sync. (A root
// reports before its members' transfers end: each member carries its own
// attributes, after its parent's.) The copies then change only when the
// agent's messages arrive, which the loop applies; a writable Config copy
// sends the host's changes to the agent.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/Dir.h"
#include "Kiv/EventLoop.h"
#include "Kiv/SocketConnection.h"
#include "common/Exit.h"
#include "common/Sys.h"

namespace extmgr {

struct ClientOptions {
  std::string socket;
  // Records the connection's incoming bytes here (extmgr log reads it).
  std::string record;
  // A progress line on standard error while a long initial sync runs.
  bool progress = false;
  // Config's copy takes local changes (install, uninstall, dir).
  bool writableConfig = false;
  // The copies of an earlier connection, kept in step by this one: the
  // agent's transfer updates them and prunes what it no longer has.
  Kiv::Ptr<Kiv::Dir> rootDir;
};

class Session {
 public:
  using Clock = Kiv::EventLoop::Clock;

  Session(Kiv::EventLoop& loop, ClientOptions opts);
  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // Connects; CommandError(fault) when nobody serves the socket.
  void connect();
  // Runs the loop until both copies are synced (true), or the connection
  // ended or `deadline` passed (false).
  bool waitSynced(Clock::time_point deadline);
  // Runs the loop until the copies' digests have been compared with the
  // agent's (equal or differing), the connection ended or `deadline`
  // passed; returns the verdict as it stands.
  Kiv::Digest::Verification waitVerified(Clock::time_point deadline);

  bool isOpen() const { return conn_ && conn_->isOpen(); }
  // "peer closed: ..." once the connection ended.
  std::string endText() const;
  Kiv::NboAttrLog::EndReason endReason() const;

  Kiv::Ptr<Extension::Config> config() const;
  Kiv::Ptr<Extension::Status> status() const;
  // The agent's requests and their answers (Requests.h).
  Kiv::Ptr<Extension::Config> requests() const;
  Kiv::Ptr<Extension::Status> outcomes() const;
  // Every member the agent announced has finished its own transfer.
  bool settled() const;

  // Writes what the copies changed to the agent now.
  void flush();

  // Whether the agent will take this user's Config changes, as far as the
  // socket tells: its owner is the agent's user. The agent decides; this
  // only words a refusal.
  bool expectsWritable() const;

  Kiv::NboAttrLog::SocketConnection* connection() const { return conn_.ptr(); }

  // Why recording stopped (the file could not be written); empty when fine.
  std::string const& recordError() const { return recordError_; }

 private:
  void tap(std::span<Kiv::U8 const> bytes);
  void showProgress();
  void clearProgress();

  Kiv::EventLoop& loop_;
  ClientOptions opts_;
  class SyncTracker;
  Kiv::Ptr<Kiv::NboAttrLog::SocketConnection> conn_;
  Kiv::Ptr<SyncTracker> tracker_;
  UniqueFd record_;
  std::string recordError_;
  bool progressShown_ = false;
  Kiv::EventLoop::Id progressTimer_ = 0;
};

// The Info of `filename`'s latest generation in a Status copy, or null.
Kiv::Ptr<Extension::Info> latestInfo(Extension::Status const& status,
                                     std::string const& filename);

}  // namespace extmgr
