#include "client/Commands.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "client/Client.h"
#include "client/LogDump.h"
#include "client/Watch.h"
#include "common/Print.h"
#include "common/Text.h"

namespace extmgr {

namespace {

using Clock = Session::Clock;
using Extension::Info;
using nlohmann::json;
using namespace std::chrono_literals;

ClientOptions clientOptions(ClientArgs const& a, bool writable) {
  ClientOptions o;
  o.socket = a.socket;
  o.record = a.record;
  o.progress = ::isatty(2) == 1;
  o.writableConfig = writable;
  return o;
}

// Why waitSynced returned false, as the command's error.
[[noreturn]] void syncFailed(Session const& s, ClientArgs const& a) {
  if (!s.isOpen())
    throw CommandError(exitcode::ended,
                       "the connection to the agent ended before its state "
                       "arrived: " +
                           s.endText());
  throw CommandError(exitcode::timeout,
                     "the agent's state did not arrive within " +
                         std::to_string(a.timeout.count()) + " s");
}

// -v: what the client does, on standard error.
void note(ClientArgs const& a, std::string const& text) {
  if (a.verbosity > 0) std::fprintf(stderr, "extmgr: %s\n", text.c_str());
}

void checkRecord(Session const& s) {
  if (!s.recordError().empty())
    throw CommandError(exitcode::fault,
                       "recording stopped: " + s.recordError());
}

bool startsWith(std::string const& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}

// A socket nobody accepts on (an agent that crashed or is starting
// again), or one whose backlog is full, is worth another try; no socket,
// or one this user may not reach, is not.
bool socketThere(std::string const& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    return true;
  return errno == ECONNREFUSED || errno == EAGAIN;
}

bool isInstalled(Info const& i) {
  return i.status() == Info::installed || i.status() == Info::forceInstalled;
}

// ---- Changes

struct Outcome {
  int code = exitcode::ok;
  std::string summary;  // one line
  Kiv::Ptr<Info> info;  // printed below the summary, when there is one
  json extra;           // JSON fields beside summary and info
  // What else the agent did meanwhile, one line each ("also: ...").
  std::vector<std::string> also;
};

// One change to Config and how the agent's Status answers it.
class ChangeOp {
 public:
  virtual ~ChangeOp() = default;
  // Makes the change on the writable copy; false when Config already says
  // so and nothing is sent.
  virtual bool apply(Extension::Config& c) = 0;
  // For changes whose outcome is read from Status (runChange):
  // Whether an agent's change concerns this operation.
  virtual bool concerns(Change const&) const { return false; }
  // The outcome once Status shows it. `answered`: the agent changed
  // something this operation concerns since the change went out, or
  // nothing was sent and the copy is current.
  virtual std::optional<Outcome> outcome(Session&, bool) const {
    return std::nullopt;
  }
  // The outcome from the agent's answer to this client's own request
  // (Requests.h), shown with the Status copy's Info once that agrees;
  // `final`: without it, when it does not agree in time.
  virtual std::optional<Outcome> answer(Session&, Info const&, bool) const {
    return std::nullopt;
  }
};

void print(Outcome const& o, bool asJson) {
  if (asJson) {
    json j = o.extra;
    j["summary"] = o.summary;
    if (!o.also.empty()) j["also"] = o.also;
    j["exitCode"] = o.code;
    if (o.info) j["info"] = toJson(*o.info);
    std::cout << j.dump(2) << "\n";
  } else {
    std::cout << o.summary << "\n";
    for (auto const& a : o.also) std::cout << a << "\n";
    if (o.info) printText(std::cout, *o.info, 0);
  }
  std::cout.flush();
}

// Connections of one change: a connection that ends before the outcome
// is reopened until the deadline, with a growing pause in between (a
// restarting agent needs a moment, and a tight loop of connections helps
// nobody).
class Reconnect {
 public:
  explicit Reconnect(ClientArgs const& a)
      : a_(a), args_(a), deadline_(Clock::now() + a.timeout) {}
  Clock::time_point deadline() const { return deadline_; }
  ClientOptions options(bool writable = true) {
    ClientOptions o = clientOptions(args_, writable);
    // Only the first connection is recorded: a second would overwrite it.
    args_.record.clear();
    return o;
  }
  // Connects and waits for the copies: true when they are there; false
  // after a pause when another try may do better; raises otherwise.
  bool open(Session& s) {
    bool const first = first_;
    first_ = false;
    try {
      s.connect();
    } catch (CommandError const&) {
      if ((first && !socketThere(a_.socket)) ||
          Clock::now() + backoff_ >= deadline_)
        throw;
      note(a_, "the agent at " + a_.socket + " does not answer; trying again");
      pause();
      return false;
    }
    if (!s.waitSynced(deadline_)) {
      if (s.isOpen() || Clock::now() >= deadline_) syncFailed(s, a_);
      pause();
      return false;
    }
    backoff_ = 50ms;
    note(a_, first ? "connected to " + a_.socket : "connected again");
    return true;
  }
  void pause() {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(backoff_, deadline_ - Clock::now()));
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
  }
  // The connection ended after this client sent its change: a refusal
  // for a user whose Config copy the socket says is read-only, or after
  // three such ends; else, before the deadline, a pause for the next try.
  void endedAfterSending(Session const& s, std::string const& how) {
    if (!s.expectsWritable())
      throw CommandError(exitcode::denied,
                         "permission denied: the agent refused the change "
                         "(Config is read-only for uid " +
                             std::to_string(::geteuid()) + "); " + how);
    if (++endsAfterSending_ >= 3)
      throw CommandError(exitcode::denied,
                         "the agent refused the change three times; " + how);
    ended(s);
  }
  void ended(Session const& s) {
    if (Clock::now() >= deadline_)
      throw CommandError(exitcode::ended,
                         "the connection to the agent ended: " + s.endText());
    note(a_, "the connection ended (" + s.endText() + "); connecting again");
    pause();
  }

 private:
  ClientArgs const& a_;
  ClientArgs args_;
  Clock::time_point deadline_;
  std::chrono::milliseconds backoff_ = 50ms;
  bool first_ = true;
  int endsAfterSending_ = 0;
};

// Runs the loop until Status shows op's outcome, the connection ends or
// the deadline passes. `answered` changes as the agent's changes come.
std::optional<Outcome> awaitOutcome(Kiv::EventLoop& loop, Session& s,
                                    ChangeOp const& op, bool const& answered,
                                    Clock::time_point deadline) {
  std::optional<Outcome> out;
  auto const left = deadline - Clock::now();
  if (left > Clock::duration::zero())
    loop.runUntil(
        [&] {
          out = op.outcome(s, answered);
          return out || !s.isOpen();
        },
        left);
  else
    out = op.outcome(s, answered);
  return out;
}

// A connection that gave no outcome: the deadline passed on it (raises),
// or it ended, and the next one is tried (unless that ending was the
// agent's refusal).
void noOutcome(Reconnect& conns, Session const& s, ClientArgs const& a,
               bool sent) {
  if (s.isOpen())
    throw CommandError(exitcode::timeout,
                       "the agent showed no outcome within " +
                           std::to_string(a.timeout.count()) + " s");
  std::string const how = "it closed the connection: " + s.endText();
  if (sent)
    conns.endedAfterSending(s, how);
  else
    conns.ended(s);
}

// Sends op's change and waits for its outcome. A connection that ends
// before the outcome is reopened until the deadline: the agent may have
// crashed and be restarting, and Config, which it keeps on disk, tells on
// the new connection whether the change got there. A connection that
// ends right after the change, for a user whose Config copy the socket
// says is read-only, is the agent's refusal.
int runChange(ClientArgs const& a, ChangeOp& op) {
  Reconnect conns(a);
  for (;;) {
    Kiv::EventLoop loop;
    Session s(loop, conns.options());
    if (!conns.open(s)) continue;
    bool answered = false;
    ModelWatch watch([&](Change const& c) {
      if (c.origin != Change::local && op.concerns(c)) answered = true;
    });
    watch.watch(s.status(), s.config());
    bool const sent = op.apply(*s.config());
    note(a, sent ? "change sent" : "Config already holds the change");
    if (!sent) answered = true;
    s.flush();

    std::optional<Outcome> const out =
        awaitOutcome(loop, s, op, answered, conns.deadline());
    checkRecord(s);
    if (out) {
      if (a.verbosity >= 0) print(*out, a.json);
      return out->code;
    }
    noOutcome(conns, s, a, sent);
  }
}

// A ticket no request of the copy holds, never 0.
Kiv::U32 newTicket(Extension::Config const& requests) {
  static std::random_device rd;
  for (;;) {
    Kiv::U32 const t = rd();
    if (t != 0 && !requests.installation(t)) return t;
  }
}

// " (it is installing F since ...)" while an install or uninstall runs:
// a request is answered once the agent is done with what it started.
std::string busyWith(Extension::Status const& status) {
  for (auto it = status.infoIter(); it; ++it) {
    std::string const d = it->statusDetail().stdString();
    if (startsWith(d, "installing since ") ||
        startsWith(d, "uninstalling since "))
      return " (it is " + d.substr(0, d.find(' ')) + " " +
             it->filename().stdString() + "/" +
             std::to_string(it->generation()) + d.substr(d.find(' ')) + ")";
  }
  return {};
}

// What the agent did to other files while it acted on the ticket.
std::vector<std::string> alsoDone(Session& s, Kiv::U32 ticket,
                                  std::string const& file) {
  std::vector<std::string> lines;
  for (auto it = s.outcomes()->infoIter(); it; ++it) {
    if (it->generation() != ticket || it->filename().view() == file) continue;
    std::string what = it->statusDetail().stdString();
    if (it->status() == Info::installed) what = "installed";
    if (it->status() == Info::forceInstalled) what = "installed by force";
    lines.push_back("also: " + escapeBytes(it->filename().view()) + ": " +
                    escapeBytes(what));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Sends op's change, then a request about `file` that the agent answers
// once it has acted on it (Requests.h): the answer is this client's own,
// even when it reads as before, and asking again retries. A connection
// that ends first is reopened until the deadline, as in runChange.
int runRequest(ClientArgs const& a, ChangeOp& op, std::string const& file) {
  Reconnect conns(a);
  for (;;) {
    Kiv::EventLoop loop;
    Session s(loop, conns.options());
    if (!conns.open(s)) continue;
    op.apply(*s.config());
    // The change is on its way before the request that asks about it.
    s.flush();
    Kiv::U32 const ticket = newTicket(*s.requests());
    s.requests()->installationIs(Kiv::String8(file), ticket);
    s.flush();

    std::optional<Outcome> out;
    std::optional<Clock::time_point> answeredAt;
    Extension::InfoKey const key(Kiv::String8(file), ticket);
    auto done = [&] {
      Kiv::Ptr<Info> ans = s.outcomes() ? s.outcomes()->info(key) : nullptr;
      if (!ans || !s.settled()) return !s.isOpen();
      if (!answeredAt) answeredAt = Clock::now();
      // The Status copy may trail the answer by a message or two.
      out = op.answer(s, *ans, Clock::now() - *answeredAt > 2s);
      return out.has_value() || !s.isOpen();
    };
    auto const left = conns.deadline() - Clock::now();
    if (left > Clock::duration::zero()) loop.runUntil(done, left);
    if (!out && answeredAt) out = op.answer(s, *s.outcomes()->info(key), true);
    checkRecord(s);
    if (out) {
      out->also = alsoDone(s, ticket, file);
      if (s.isOpen()) {
        s.requests()->installationDel(ticket);
        s.flush();
      }
      if (a.verbosity >= 0) print(*out, a.json);
      return out->code;
    }
    if (s.isOpen())
      throw CommandError(exitcode::timeout,
                         "the agent showed no outcome within " +
                             std::to_string(a.timeout.count()) + " s" +
                             busyWith(*s.status()));
    conns.endedAfterSending(s, "it closed the connection: " + s.endText());
  }
}

class InstallOp : public ChangeOp {
 public:
  InstallOp(std::string file, bool force, std::optional<Kiv::U32> index)
      : file_(std::move(file)), force_(force), index_(index) {}

  bool apply(Extension::Config& c) override {
    Kiv::String8 const f(file_);
    if (index_) {
      Kiv::Ptr<Extension::InstallationConfig> at = c.installation(*index_);
      if (at && at->filename() != f)
        throw CommandError(
            exitcode::usage,
            "installation " + std::to_string(*index_) + " is " +
                at->filename().stdString() +
                "; uninstall it first or choose another --index");
      if (at) {
        if (at->force() == force_) return false;
        at->forceIs(force_);
        return true;
      }
      c.installationIs(f, *index_)->forceIs(force_);
      return true;
    }
    bool named = false, changed = false;
    Kiv::U32 next = 1;
    for (auto it = c.installationIter(); it; ++it) {
      next = std::max(next, it->index() + 1);
      if (it->filename() != f) continue;
      named = true;
      if (it->force() != force_) {
        it->forceIs(force_);
        changed = true;
      }
    }
    if (named) return changed;
    c.installationIs(f, next)->forceIs(force_);
    return true;
  }

  std::optional<Outcome> answer(Session& s, Info const& ans,
                                bool final) const override {
    Kiv::Ptr<Info> info = latestInfo(*s.status(), file_);
    if (!info || info->status() != ans.status() ||
        info->statusDetail() != ans.statusDetail()) {
      if (!final) return std::nullopt;
      info = nullptr;
    }
    std::string const key =
        escapeBytes(file_) +
        (info ? "/" + std::to_string(info->generation()) : "") + ": ";
    std::string const state = ans.status() == Info::forceInstalled
                                  ? "installed by force"
                                  : "installed";
    // Installed, but not as asked: a force change the agent could not
    // save leaves the old installation standing.
    bool const asked = asks(*s.config());
    if (isInstalled(ans) && asked)
      return Outcome{exitcode::ok, key + state, info, json::object(), {}};
    // The copy of Config may still be on its way.
    if (isInstalled(ans) && !final) return std::nullopt;
    std::string const detail = ans.statusDetail().stdString();
    std::string const why = !detail.empty() ? escapeBytes(detail)
                            : isInstalled(ans)
                                ? state + ": Config no longer asks for that"
                                : "not installed: Config no longer names it";
    return Outcome{exitcode::failed, key + why, info, json::object(), {}};
  }

 private:
  // Whether Config names the file with the force asked for.
  bool asks(Extension::Config const& c) const {
    for (auto it = c.installationIter(); it; ++it)
      if (it->filename().view() == file_ && it->force() == force_) return true;
    return false;
  }

  std::string file_;
  bool force_;
  std::optional<Kiv::U32> index_;
};

class UninstallOp : public ChangeOp {
 public:
  explicit UninstallOp(std::string file) : file_(std::move(file)) {}

  bool apply(Extension::Config& c) override {
    std::vector<Kiv::U32> at;
    for (auto it = c.installationIter(); it; ++it)
      if (it->filename().view() == file_) at.push_back(it->index());
    for (Kiv::U32 i : at) c.installationDel(i);
    return !at.empty();
  }

  std::optional<Outcome> answer(Session& s, Info const& ans,
                                bool final) const override {
    Kiv::Ptr<Info> installed;
    for (auto it = s.status()->infoIter(); it; ++it)
      if (it->filename().view() == file_ && isInstalled(*it))
        installed = Kiv::Ptr<Info>(const_cast<Info*>(it.ptr()));
    bool const gone = !isInstalled(ans);
    bool const agrees =
        gone ? !installed
             : installed && installed->statusDetail() == ans.statusDetail();
    if (!agrees && !final) return std::nullopt;
    if (gone)
      return Outcome{exitcode::ok,
                     escapeBytes(file_) + ": not installed",
                     agrees ? latestInfo(*s.status(), file_) : nullptr,
                     json::object(),
                     {}};
    std::string const detail = ans.statusDetail().stdString();
    std::string const key =
        escapeBytes(file_) +
        (agrees ? "/" + std::to_string(installed->generation()) : "") + ": ";
    return Outcome{
        exitcode::failed,
        key + (detail.empty() ? "still installed: Config names it again"
                              : escapeBytes(detail)),
        agrees ? installed : nullptr,
        json::object(),
        {}};
  }

 private:
  std::string file_;
};

class DirOp : public ChangeOp {
 public:
  explicit DirOp(std::string path) : path_(std::move(path)) {}

  bool apply(Extension::Config& c) override {
    if (c.extensionsDir().view() == path_) return false;
    c.extensionsDirIs(Kiv::String8(path_));
    return true;
  }

  // The agent scans a new directory as at start-up: initializationStatus
  // goes inProgress, then completed or failed.
  bool concerns(Change const& c) const override {
    return c.entity == "status" && c.attribute == "initializationStatus";
  }

  std::optional<Outcome> outcome(Session& s, bool answered) const override {
    Extension::Status const& st = *s.status();
    auto const init = st.initializationStatus();
    if (!answered || init == Extension::Status::inProgress ||
        init == Extension::Status::notInitialized)
      return std::nullopt;
    std::string const detail = st.initializationStatusDetail().stdString();
    bool const unreadable = startsWith(detail, "cannot read " + path_) ||
                            startsWith(detail, "cannot watch " + path_);
    // The agent undoes a change it could not save: the copy shows it.
    bool const undone = s.config()->extensionsDir().view() != path_;
    std::string const summary =
        "extensionsDir " + quote(path_) + ": " +
        std::to_string(st.infoCount()) + " extension files; " + word(init) +
        (detail.empty() ? "" : " (" + escapeBytes(detail) + ")");
    return Outcome{
        unreadable || undone ? exitcode::failed : exitcode::ok,
        summary,
        {},
        json{{"extensionsDir", jsonBytes(path_)},
             {"initializationStatus", Extension::stringValue(init).stdString()},
             {"initializationStatusDetail", jsonBytes(detail)}},
        {}};
  }

 private:
  std::string path_;
};

}  // namespace

// ---- Reading commands

namespace {

// Connects, and waits for the copies. An agent that is restarting (its
// socket is there, nobody accepts yet) gets until the deadline; no socket
// at all fails at once: nothing serves there.
void connectAndSync(Session& s, ClientArgs const& a,
                    Clock::time_point deadline) {
  std::chrono::milliseconds backoff = 50ms;
  for (;;) {
    try {
      s.connect();
      break;
    } catch (CommandError const&) {
      if (!socketThere(a.socket) || Clock::now() + backoff >= deadline) throw;
      note(a,
           "the agent at " + a.socket + " does not answer yet; trying again");
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
  }
  note(a, "connected to " + a.socket);
  if (!s.waitSynced(deadline)) syncFailed(s, a);
}

// The verdict of the digests; a short wait, as the agent compares right
// after its transfer.
std::string verifiedText(Session& s, ClientArgs const& a, bool* equal) {
  using V = Kiv::Digest::Verification;
  V const v = s.waitVerified(std::min(Clock::now() + a.timeout,
                                      Clock::now() + std::chrono::seconds(2)));
  *equal = v.state == V::equal;
  return *equal ? "equal to the agent's copy"
                : std::string("not verified (") +
                      Kiv::Digest::stateName(v.state) + ")";
}

}  // namespace

int runShow(ClientArgs const& a, std::string const& what) {
  Kiv::EventLoop loop;
  Session s(loop, clientOptions(a, false));
  connectAndSync(s, a, Clock::now() + a.timeout);
  bool equal = false;
  std::string const verified = verifiedText(s, a, &equal);
  checkRecord(s);
  if (a.json) {
    nlohmann::json j =
        what == "config" ? toJson(*s.config()) : toJson(*s.status());
    j["verified"] = equal;
    std::cout << j.dump(2) << "\n";
  } else {
    if (what == "config")
      printText(std::cout, *s.config());
    else
      printText(std::cout, *s.status(), PrintOptions{a.full});
    std::cout << "verified: " << verified << "\n";
  }
  std::cout.flush();
  return exitcode::ok;
}

int runList(ClientArgs const& a) {
  Kiv::EventLoop loop;
  Session s(loop, clientOptions(a, false));
  connectAndSync(s, a, Clock::now() + a.timeout);
  checkRecord(s);
  if (a.json)
    std::cout << listJson(*s.status()).dump(2) << "\n";
  else
    printList(std::cout, *s.status());
  std::cout.flush();
  return exitcode::ok;
}

int runInfo(ClientArgs const& a, std::string const& file) {
  Kiv::EventLoop loop;
  Session s(loop, clientOptions(a, false));
  connectAndSync(s, a, Clock::now() + a.timeout);
  checkRecord(s);
  std::vector<Info const*> infos;
  for (auto it = s.status()->infoIter(); it; ++it)
    if (it->filename().view() == file) infos.push_back(it.ptr());
  if (infos.empty())
    throw CommandError(
        exitcode::failed,
        escapeBytes(file) + ": the agent knows no such extension file");
  std::sort(infos.begin(), infos.end(), [](Info const* x, Info const* y) {
    return x->generation() < y->generation();
  });
  if (a.json) {
    json j = json::array();
    for (Info const* i : infos) j.push_back(toJson(*i));
    std::cout << j.dump(2) << "\n";
  } else {
    for (Info const* i : infos) printText(std::cout, *i, 0, PrintOptions{true});
  }
  std::cout.flush();
  return exitcode::ok;
}

namespace {

// Prints every change of the copies, one line each, until interrupted.
class Watcher {
 public:
  explicit Watcher(ClientArgs const& a) : a_(a) {
    loop_.watchIs(sig_.get(), EPOLLIN,
                  [this](Kiv::EventLoop::Events) { interrupted_ = true; });
  }

  int run() {
    Session first(loop_, clientOptions(a_, false));
    first.connect();
    if (!first.waitSynced(Clock::now() + a_.timeout)) {
      if (interrupted_) return exitcode::ok;
      syncFailed(first, a_);
    }
    dir_ = first.connection()->demuxer()->rootDir();
    watch_.watch(first.status(), first.config());
    event("synced", first);
    follow(first);
    checkRecord(first);
    if (interrupted_) return exitcode::ok;
    // The agent went, perhaps to restart: connect again until the bound,
    // onto the same copies, so what changed meanwhile shows as a resync.
    for (std::string why = first.endText();;) {
      std::optional<Session> s;
      if (!reconnect(s, why)) return interrupted_ ? exitcode::ok : lost(why);
      event("reconnected", *s);
      follow(*s);
      if (interrupted_) return exitcode::ok;
      why = s->endText();
    }
  }

 private:
  void line(std::string const& text, json const& j) const {
    std::string const out = (a_.json ? j.dump() : text) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  void event(char const* what, Session const& s) const {
    if (a_.verbosity < 0) return;
    line(std::string("# ") + what + ": " +
             std::to_string(s.status()->infoCount()) + " extension files, " +
             std::to_string(s.config()->installationCount()) + " installations",
         json{{"event", what},
              {"files", s.status()->infoCount()},
              {"installations", s.config()->installationCount()}});
  }
  void follow(Session& s) {
    while (!interrupted_ && s.isOpen()) loop_.runOnce(-1ms);
  }
  bool reconnect(std::optional<Session>& s, std::string const& why) {
    if (a_.verbosity >= 0)
      line("# disconnected: " + why + "; reconnecting",
           json{{"event", "disconnected"}, {"reason", why}});
    Clock::time_point const deadline = Clock::now() + a_.timeout;
    std::chrono::milliseconds backoff = 50ms;
    while (!interrupted_ && Clock::now() < deadline) {
      ClientOptions o = clientOptions(a_, false);
      o.record.clear();
      o.rootDir = dir_;
      s.reset();
      s.emplace(loop_, std::move(o));
      try {
        s->connect();
        if (s->waitSynced(deadline)) return true;
      } catch (CommandError const&) {
      }
      // The pause runs the loop, so a signal ends it.
      loop_.runUntil(
          [&] { return interrupted_; },
          std::min<Clock::duration>(backoff, deadline - Clock::now()));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
    return false;
  }
  int lost(std::string const& why) const {
    throw CommandError(exitcode::ended,
                       "the connection to the agent ended (" + why +
                           ") and no agent answered within " +
                           std::to_string(a_.timeout.count()) + " s");
  }

  ClientArgs const& a_;
  UniqueFd sig_ = stopSignalFd();
  Kiv::EventLoop loop_;
  bool interrupted_ = false;
  Kiv::Ptr<Kiv::Dir> dir_;
  ModelWatch watch_{[this](Change const& c) { line(c.line(), c.toJson()); }};
};

}  // namespace

int runWatch(ClientArgs const& a) { return Watcher(a).run(); }

int runInstall(ClientArgs const& a, std::string const& file, bool force,
               std::optional<Kiv::U32> index) {
  InstallOp op(file, force, index);
  return runRequest(a, op, file);
}

int runUninstall(ClientArgs const& a, std::string const& file) {
  UninstallOp op(file);
  return runRequest(a, op, file);
}

int runDir(ClientArgs const& a, std::string const& path) {
  // The agent runs elsewhere: a relative path means this shell's directory.
  std::string const p = path.empty() || path[0] == '/'
                            ? path
                            : std::filesystem::absolute(path).string();
  DirOp op(p);
  return runChange(a, op);
}

int runLog(std::string const& file) {
  std::string const bytes = readFile(file, std::size_t{1} << 32);
  LogSummary const sum = printLog(bytes, std::cout);
  std::cout << "# " << sum.messages << " messages";
  if (sum.malformed) std::cout << ", " << sum.malformed << " unreadable";
  if (sum.trailingBytes)
    std::cout << ", " << sum.trailingBytes << " bytes of an incomplete frame";
  std::cout << "\n";
  std::cout.flush();
  return exitcode::ok;
}

}  // namespace extmgr
