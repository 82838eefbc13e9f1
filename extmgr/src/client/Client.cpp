/*
 * Connects to the agent's Unix socket and tells when the copied state is complete. connect()
 * installs the root flags, the sync tracker and the optional byte tap; while the loop runs, its
 * callbacks feed the tracker and the record file. waitSynced() and waitVerified() run that loop
 * until their condition holds, the connection ends or the deadline passes. Both use the connection
 * without a null check, so connect() must have succeeded first.
 */
#include "client/Client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/MsgChannel.h"

namespace extmgr {

namespace {

using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
using namespace std::chrono_literals;

constexpr char const* kRoots[] = {"status", "config", "requests", "outcomes"};

// No entity, or one of another type, comes out of the dynamic_cast as an empty pointer, so callers
// have to check.
template <class T>
Kiv::Ptr<T> rootOf(Kiv::NboAttrLog::SocketConnection* c, char const* name) {
  if (!c) return {};
  Kiv::Ptr<Kiv::Entity> e = c->demuxer()->rootDir()->entity(Kiv::Name(name));
  return Kiv::Ptr<T>(dynamic_cast<T*>(e.ptr()));
}

}  // namespace

// Members the agent instantiated that have not yet reported their sync.
class Session::SyncTracker : public Kiv::MsgChannel::Constrainer {
 public:
  // An id goes in as its entity is deserialized and comes out at modeSynced; other modes leave it
  // pending.
  void onDeserializing(Kiv::NboAttrLog::Demuxer&, Kiv::EntityId id,
                       Kiv::Entity*) override {
    pending_.insert(id.value());
  }
  void onMode(Kiv::NboAttrLog::Demuxer&, Kiv::EntityId entity, Kiv::AttributeId,
              Kiv::MsgChannel::Mode m) override {
    if (m == Kiv::MsgChannel::modeSynced) pending_.erase(entity.value());
  }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::unordered_set<Kiv::U64> pending_;
};

Session::Session(Kiv::EventLoop& loop, ClientOptions opts)
    : loop_(loop), opts_(std::move(opts)) {
  if (!opts_.record.empty()) {
    // O_TRUNC empties an earlier record already here, so a connect() that then fails leaves an
    // empty file.
    record_.reset(::open(opts_.record.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!record_)
      throw CommandError(exitcode::fault, "cannot write " + opts_.record +
                                              ": " + errnoText(errno));
  }
}

Session::~Session() {
  // The timer's callback captures this, and the loop is only borrowed, so the timer must not
  // outlive the session.
  clearProgress();
  if (conn_ && conn_->isOpen()) conn_->close();
}

void Session::connect() {
  Kiv::NboAttrLog::SocketConnection::Options o;
  o.name = "agent";
  try {
    conn_ = Kiv::NboAttrLog::SocketConnection::connect(
        loop_, Kiv::SocketAddress::unixSocket(opts_.socket), o);
  } catch (Kiv::Exception const& e) {
    throw CommandError(exitcode::fault, "cannot connect to the agent at " +
                                            opts_.socket + ": " +
                                            e.message().stdString());
  }
  if (opts_.rootDir) {
    // The old copies count as synced again only once this agent says so.
    for (char const* n : kRoots)
      if (Kiv::Dir::Entry* e = opts_.rootDir->entry(Kiv::Name(n)))
        e->stateIs(Kiv::Dir::stateNone);
    conn_->demuxer()->rootDirIs(opts_.rootDir);
  }
  bool const writable = opts_.writableConfig;
  // Without writableConfig all four roots are read-only mounts; with it, "config" and "requests"
  // get no flag while "status" and "outcomes" stay read-only.
  conn_->demuxer()->rootFlagsIs(
      [writable](Kiv::KivType const&, Kiv::Name const& name) {
        bool const ro = !writable || (name != Kiv::Name("config") &&
                                      name != Kiv::Name("requests"));
        return ro ? Bits(Kiv::SaFlag::isReadOnlyMount) : Bits();
      });
  tracker_ = Kiv::make<SyncTracker>();
  conn_->demuxer()->constrainerIs(tracker_);
  conn_->demuxer()->verifier().enabledIs(true);
  // Set before the loop runs, so the record starts at the agent's hello.
  if (record_)
    conn_->inputTapIs([this](std::span<Kiv::U8 const> b) { tap(b); });
}

void Session::tap(std::span<Kiv::U8 const> bytes) {
  if (!record_) return;
  try {
    writeAll(record_.get(),
             std::string_view(reinterpret_cast<char const*>(bytes.data()),
                              bytes.size()),
             opts_.record);
  } catch (Error const& e) {
    // The tap must not raise into the transport; the command reports it.
    recordError_ = e.what();
    // With the descriptor gone, later calls return at the top, so the record ends at the first
    // failure and its message is kept.
    record_.reset();
  }
}

bool Session::waitSynced(Clock::time_point deadline) {
  // An empty tracker alone proves nothing, as it is also empty before the first message; all four
  // roots must be there and synced too. An entry not yet declared counts as unsynced.
  auto synced = [this] {
    Kiv::Dir& dir = *conn_->demuxer()->rootDir();
    for (char const* n : kRoots) {
      Kiv::Dir::Entry* e = dir.entry(Kiv::Name(n));
      if (!e || e->state() != Kiv::Dir::stateSynced) return false;
    }
    return tracker_->pending() == 0;
  };
  // A sync that ends within 300 ms prints nothing, because clearProgress() deletes the timer
  // before it fires.
  if (opts_.progress)
    progressTimer_ = loop_.timerIs(300ms, [this] { showProgress(); });
  auto const left = deadline - Clock::now();
  // The loop also stops when the connection closes, hence the second synced(). A deadline already
  // past gives false without a look at the copies.
  bool const ok = left > Clock::duration::zero() &&
                  loop_.runUntil([&] { return !isOpen() || synced(); }, left) &&
                  synced();
  clearProgress();
  return ok;
}

Kiv::Digest::Verification Session::waitVerified(Clock::time_point deadline) {
  using V = Kiv::Digest::Verification;
  auto settled = [this] {
    V::State const st = conn_->demuxer()->verification().state;
    return st == V::equal || st == V::differs;
  };
  auto const left = deadline - Clock::now();
  // With no time left or the connection closed, the loop is skipped and the present verdict is
  // returned, which may be neither equal nor differs.
  if (isOpen() && left > Clock::duration::zero())
    loop_.runUntil([&] { return !isOpen() || settled(); }, left);
  return conn_->demuxer()->verification();
}

void Session::showProgress() {
  // Each call arms the next one 200 ms ahead and stores its id, so clearProgress() can end the
  // chain at any point.
  progressTimer_ = loop_.timerIs(200ms, [this] { showProgress(); });
  Kiv::Ptr<Extension::Status> s = status();
  std::fprintf(stderr,
               "\rextmgr: syncing with the agent: %u files, %zu entities "
               "to go, %llu KiB\033[K",
               s ? s->infoCount() : 0u, tracker_ ? tracker_->pending() : 0,
               static_cast<unsigned long long>(
                   conn_ ? conn_->bytesReceived() / 1024 : 0));
  std::fflush(stderr);
  progressShown_ = true;
}

void Session::clearProgress() {
  if (progressTimer_) loop_.timerDel(progressTimer_);
  progressTimer_ = 0;
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progressShown_ = false;
  }
}

std::string Session::endText() const {
  if (!conn_) return "not connected";
  std::string t = Kiv::NboAttrLog::endReasonName(conn_->endReason());
  if (!conn_->endDetail().empty()) t += ": " + conn_->endDetail().stdString();
  return t;
}

Kiv::NboAttrLog::EndReason Session::endReason() const {
  return conn_ ? conn_->endReason() : Kiv::NboAttrLog::EndReason::closed;
}

Kiv::Ptr<Extension::Config> Session::config() const {
  return rootOf<Extension::Config>(conn_.ptr(), "config");
}

Kiv::Ptr<Extension::Status> Session::status() const {
  return rootOf<Extension::Status>(conn_.ptr(), "status");
}

Kiv::Ptr<Extension::Config> Session::requests() const {
  return rootOf<Extension::Config>(conn_.ptr(), "requests");
}

Kiv::Ptr<Extension::Status> Session::outcomes() const {
  return rootOf<Extension::Status>(conn_.ptr(), "outcomes");
}

// False before connect(), when there is no tracker yet.
bool Session::settled() const { return tracker_ && tracker_->pending() == 0; }

void Session::flush() {
  if (isOpen()) conn_->flush();
}

// Root, or a socket that cannot be examined, gives true, so a caller does not blame read-only
// access without evidence. For a socket owned by uid 1000, uid 1001 gets false.
bool Session::expectsWritable() const {
  uid_t const me = ::geteuid();
  struct stat st {};
  if (me == 0 || ::stat(opts_.socket.c_str(), &st) != 0) return true;
  return st.st_uid == me;
}

Kiv::Ptr<Extension::Info> latestInfo(Extension::Status const& status,
                                     std::string const& filename) {
  // Generations 1, 3, 2 leave 3 in best, whatever order the iterator yields them in. The
  // const_cast is needed because iterating a const Status gives const members.
  Kiv::Ptr<Extension::Info> best;
  for (auto it = status.infoIter(); it; ++it)
    if (it->filename().view() == filename &&
        (!best || it->generation() > best->generation()))
      best = Kiv::Ptr<Extension::Info>(const_cast<Extension::Info*>(it.ptr()));
  return best;
}

}  // namespace extmgr
