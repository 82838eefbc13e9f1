/*
 * Makes scratch trees, runs children under time limits and builds archive bytes in memory for the
 * tests. A child begins in spawn or spawnAs as a Child, a pid plus pipe ends, and then belongs to
 * a Process or to waitExit, which gathers its output, reaps it and closes the pipes. Process::wait
 * passes its Child to waitExit and records the result, so its destructor does not kill or reap
 * again. AgentProcessTest builds on this: startAgent runs the program until it reports its socket,
 * clients then connect there, and stopAgent ends it with SIGTERM.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ExtensionMgr/model/Model.h"
#include "agent/ConfigStore.h"
#include "common/Sys.h"

// POSIX leaves this declaration to the program. Both spawn functions copy the list, so children
// inherit the test's environment plus the extra entries.
extern char** environ;

namespace extmgr::test {

TempDir::TempDir() {
  char const* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/extmgr-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the template holds the real path only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { removeTree(path_); }

// The mkdir result is ignored, so asking again for an existing directory just returns its path.
// Only the last level is made; a nested name needs its parent first.
std::string TempDir::sub(std::string const& name) const {
  std::string p = path_ + "/" + name;
  ::mkdir(p.c_str(), 0755);
  return p;
}

std::string fixture(std::string const& name) {
  return std::string(EXTMGR_FIXTURES) + "/" + name;
}

std::string readText(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets the fail bit on `s`, which does no harm: only `in` was checked,
  // and str() then gives an empty string.
  s << in.rdbuf();
  return s.str();
}

void writeText(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void copyFile(std::string const& from, std::string const& to) {
  writeText(to, readText(from));
}

// The temporary file sits beside the target, so the rename stays on one file system and is atomic:
// a reader opening `to` finds the old file or the complete new one, never a partial copy.
void replaceFile(std::string const& from, std::string const& to) {
  std::string const tmp = to + ".part";
  copyFile(from, tmp);
  if (::rename(tmp.c_str(), to.c_str()) != 0)
    throw std::runtime_error("rename failed");
}

void removeTree(std::string const& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink is unlinked itself and the tree it points to is left
  // alone. A missing path is not an error.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    // The chmod above comes first because a test may have left a directory without read or write
    // permission, which would stop an ordinary user from listing and emptying it.
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      // Names are gathered and the handle closed before recursing, so entries are not deleted
      // during the scan and a deep tree does not hold one descriptor per level.
      for (auto const& n : names) removeTree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Keys are paths relative to `root`, so trees in different places can compare equal. `rel` is
// empty for the root itself, which gets no entry of its own.
static void snap(std::string const& root, std::string const& rel,
                 std::map<std::string, std::string>& out) {
  std::string const path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (auto const& n : names) {
    std::string const r = rel.empty() ? n : rel + "/" + n;
    std::string const p = root + "/" + r;
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[r] = "dir";
      snap(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n2 = ::readlink(p.c_str(), buf, sizeof buf);
      // readlink does not terminate the buffer, so its return value gives the length. A failed
      // call is recorded as an empty target.
      out[r] =
          "link:" + std::string(buf, n2 > 0 ? static_cast<std::size_t>(n2) : 0);
    } else {
      // The permission bits are printed in decimal: a file of mode 0644 holding "hi" becomes
      // "file:420:hi". A change of mode alone therefore shows up as a difference.
      out[r] = "file:" + std::to_string(st.st_mode & 07777) + ":" + readText(p);
    }
  }
}

std::map<std::string, std::string> snapshot(std::string const& root) {
  std::map<std::string, std::string> out;
  snap(root, "", out);
  return out;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The test is for below zero, not zero: with a zero timeout the few microseconds already spent
    // round to 0, so poll still gets one look. Process::readSome relies on this when passed 0.
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A hangup also counts as readable, so the caller's next read finds the end of the output.
    return n > 0;
  }
}

Child spawn(std::vector<std::string> const& argv,
            std::vector<std::string> const& env, bool holdPipe) {
  int out[2];
  // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of the
  // write end would hold back end of file. The dup2 copies made for the child do not carry the
  // flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int hold[2] = {-1, -1};
  if (holdPipe && ::pipe2(hold, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto const& e : env) envs.push_back(e);
  // The number must match the descriptor the dup2 onto 3 sets up below.
  if (holdPipe) envs.push_back("EXTMGR_TEST_HOLD_FD=3");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (holdPipe) posix_spawn_file_actions_adddup2(&fa, hold[1], 3);
  // These arrays point into the strings of `argv` and `envs`, so `envs` must be complete before
  // this and must not change until the child has started.
  std::vector<char*> av, ev;
  for (auto const& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto const& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  Child c;
  // av[0] is used as a path as it stands, with no search through PATH.
  int rc = ::posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent keeps only the read ends. Were it to hold a write end too, reading would not reach
  // end of file after the child exits.
  if (holdPipe) ::close(hold[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0)
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  c.out = out[0];
  c.hold = hold[0];
  return c;
}

// True when a user who is neither owner nor in the group can search every
// directory from the root down to `path`.
static bool othersCanReach(std::string const& path, std::string* blocker) {
  std::string prefix;
  std::size_t pos = 0;
  // For "/tmp/a" the prefixes are "/tmp" and then, once find gives npos, the whole path.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    struct stat st {};
    // On a directory the execute bit means permission to pass through. stat follows links, so the
    // mode of a link's target is what counts.
    if (::stat(prefix.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
      *blocker = prefix;
      return false;
    }
  }
  return true;
}

// Tries $TMPDIR, then /tmp, and takes the first that others can reach. When neither will do it
// does not throw but sets whyNot_ and leaves dir_ empty, so a test must look at whyNot() before
// using the kit.
OtherUserKit::OtherUserKit() {
  char const* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> bases;
  if (tmpdir && *tmpdir) bases.emplace_back(tmpdir);
  bases.emplace_back("/tmp");
  std::string blockers;
  for (auto const& base : bases) {
    std::string blocker;
    if (!othersCanReach(base, &blocker)) {
      blockers += (blockers.empty() ? "" : ", ") + blocker;
      continue;
    }
    std::string tmpl = base + "/extmgr-other-XXXXXX";
    if (!::mkdtemp(tmpl.data())) continue;
    dir_ = tmpl;
    break;
  }
  if (dir_.empty()) {
    whyNot_ = "no temporary directory another user can reach (blocked at " +
              blockers + ")";
    return;
  }
  ::chmod(dir_.c_str(), 0711);
  // mkdtemp gives mode 0700, hence the chmod to 0711 above: others may pass through the kit but
  // not list it.
  for (char const* sub : {"/bin", "/lib"}) ::mkdir((dir_ + sub).c_str(), 0755);
  std::pair<char const*, char const*> const files[] = {
      {EXTMGR_BIN, "/bin/extmgr"},
      {EXTMGR_KIV_LIB, EXTMGR_KIV_SONAME},
      {EXTMGR_MODULE_LIB, EXTMGR_MODULE_SONAME},
  };
  for (auto const& [from, to] : files) {
    // A destination starting with a slash is placed directly under the kit; a bare library name
    // goes to /lib, the directory env() puts in LD_LIBRARY_PATH.
    std::string const dest = dir_ + (to[0] == '/' ? "" : "/lib/") + to;
    // Only the bytes are copied, so the execute permission has to be set afterwards.
    copyFile(from, dest);
    ::chmod(dest.c_str(), 0755);
  }
}

OtherUserKit::~OtherUserKit() {
  if (!dir_.empty()) removeTree(dir_);
}

// Needs the right to change user, so in practice root. Unlike spawn, it does not throw when the
// program cannot start: the child exits with 126 if the setup failed and 127 if exec did.
Child spawnAs(std::vector<std::string> const& argv,
              std::vector<std::string> const& env, RunAs as) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto const& e : env) envs.push_back(e);
  // Everything that allocates is done before the fork, because the child may not safely call
  // malloc between fork and exec.
  std::vector<char*> av, ev;
  for (auto const& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto const& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t const pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int const in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(out[1], 2) < 0)
      ::_exit(126);
    gid_t const g = as.gid;
    // The order matters: once setuid has given up root, the group calls would be refused.
    // setgroups replaces the inherited supplementary groups, which would otherwise still grant
    // access.
    if (::setgroups(1, &g) != 0 || ::setgid(as.gid) != 0 ||
        ::setuid(as.uid) != 0)
      ::_exit(126);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Child c;
  c.pid = pid;
  c.out = out[0];
  return c;
}

Process::Process(std::vector<std::string> const& argv,
                 std::vector<std::string> const& env, bool holdPipe)
    : c_(spawn(argv, env, holdPipe)) {}

Process::~Process() {
  // Skipped after wait(), which has already reaped the child; by then the pid may belong to
  // another process.
  if (!exited_) {
    ::kill(c_.pid, SIGKILL);
    ::waitpid(c_.pid, &status_, 0);
  }
  if (c_.out >= 0) ::close(c_.out);
  if (c_.hold >= 0) ::close(c_.hold);
}

bool Process::readSome(std::chrono::milliseconds bound) {
  if (c_.out < 0) return false;
  // Running out of time is not the end of the output, so this returns true with nothing added.
  if (!waitReadable(c_.out, bound)) return true;
  char buf[8192];
  ssize_t const n = ::read(c_.out, buf, sizeof buf);
  if (n > 0) {
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  ::close(c_.out);
  // Marks the output as ended: later calls return false at once and the destructor does not close
  // the descriptor again.
  c_.out = -1;
  return false;
}

bool Process::waitFor(std::string const& needle,
                      std::chrono::milliseconds bound, std::size_t from) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Searches before reading, since an earlier call may have taken in the text already. To wait
    // for a line that was printed before, pass the output's current size as `from`.
    if (out_.find(needle, from) != std::string::npos) return true;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) {
      return out_.find(needle, from) != std::string::npos;
    }
  }
}

void Process::signal(int sig) const {
  if (!exited_) ::kill(c_.pid, sig);
}

int Process::wait(std::chrono::milliseconds bound) {
  if (exited_) return status_;
  std::string rest;
  // waitExit also closes both pipe ends and sets them to -1. After a timeout it has killed and
  // reaped the child, so the process counts as exited even when the status is -1.
  int const st = waitExit(c_, bound, &rest);
  out_ += rest;
  exited_ = true;
  status_ = st;
  return st;
}

bool waitForAll(std::vector<Process*> const& ps, std::string const& needle,
                std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Rebuilt on each round, which drops processes that have printed the needle, so their later
    // output does not wake the poll.
    std::vector<pollfd> fds;
    std::vector<Process*> waiting;
    for (Process* p : ps) {
      if (p->output().find(needle) != std::string::npos) continue;
      // This output ended without the needle, so it can no longer come and waiting out the bound
      // is pointless.
      if (p->outFd() < 0) return false;
      fds.push_back({p->outFd(), POLLIN, 0});
      waiting.push_back(p);
    }
    if (waiting.empty()) return true;
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int const n =
        ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    // revents is also set on hangup, so an ended output is read and noticed. After an interrupted
    // poll every revents is still 0 and the loop simply tries again.
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) waiting[i]->readSome(std::chrono::milliseconds(0));
  }
}

int waitExit(Child& c, std::chrono::milliseconds timeout, std::string* output) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd turns the exit into an event poll can wait on with the bound.
  int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
  std::string text;
  bool open = c.out >= 0;
  bool exited = false;
  while (!exited) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll skips a negative descriptor. Without that, an output that ended before the child did
    // would report a hangup on each round and make this loop spin.
    pollfd p[2] = {{pidfd, POLLIN, 0}, {open ? c.out : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (p[1].revents) {
      char buf[4096];
      ssize_t got = ::read(c.out, buf, sizeof buf);
      if (got > 0)
        text.append(buf, static_cast<std::size_t>(got));
      else
        open = false;
    }
    if (p[0].revents) exited = true;
  }
  int status = 0;
  if (!exited) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    // waitpid statuses are not negative, so -1 can only mean that the child was killed for running
    // too long.
    status = -1;
  } else {
    ::waitpid(c.pid, &status, 0);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (open) {
    // The child is gone, so the pipe only holds what it left.
    ::fcntl(c.out, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t got;
    // Collects what was written between the last read and the exit. It stops at end of file, or
    // with EAGAIN if a process the child started still holds the pipe open, where a blocking read
    // could hang.
    while ((got = ::read(c.out, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(got));
  }
  if (c.out >= 0) ::close(c.out);
  if (c.hold >= 0) ::close(c.hold);
  c.out = c.hold = -1;
  if (output) *output = text;
  return status;
}

RunResult run(std::vector<std::string> const& argv,
              std::vector<std::string> const& env) {
  Child c = spawn(argv, env);
  RunResult r;
  int const st = waitExit(c, std::chrono::seconds(60), &r.output);
  // A child that timed out or died from a signal gives -1. On Linux a status of 512 is exit code
  // 2, while 9 means death by SIGKILL.
  r.exitCode = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void saveConfig(std::string const& state, std::string const& ext,
                std::vector<std::string> const& files) {
  makeDirs(state, 0700);
  Extension::Config c("config");
  c.extensionsDirIs(Kiv::String8(ext));
  Kiv::U32 i = 1;
  // Indices start at 1 and follow the order of the list: {"a", "b"} is stored as a at 1 and b at
  // 2.
  for (auto const& f : files) c.installationIs(Kiv::String8(f), i++);
  ConfigStore(state).save(c);
}

int AgentProcessTest::exitCode(int status) {
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> AgentProcessTest::agentArgs(
    std::string const& socket) const {
  std::vector<std::string> argv = {EXTMGR_BIN, "agent"};
  argv.insert(argv.end(), agentFlags.begin(), agentFlags.end());
  argv.insert(argv.end(), {"--state-dir", state, "--install-root", root,
                           "--socket", socket.empty() ? sock : socket});
  return argv;
}

void AgentProcessTest::startAgent(std::vector<std::string> const& env,
                                  bool hold, std::vector<std::string> args) {
  if (args.empty()) args = agentArgs();
  // The new process starts before the assignment destroys the old one, so a restart on the same
  // socket should call stopAgent first.
  agent = std::make_unique<Process>(args, env, hold);
  if (hold) return;
  // Looks for the fixture's own `sock`, so arguments naming another socket would time out here.
  // The ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(agent->waitFor("serving " + sock, kBound)) << agent->output();
}

// Does nothing if no agent was started or it was already waited for. The fixture's destructor
// calls this too, and its body runs before the members and bases go, so the agent ends before its
// directories are removed.
void AgentProcessTest::stopAgent() {
  if (!agent || !agent->running()) return;
  agent->signal(SIGTERM);
  EXPECT_EQ(exitCode(agent->wait(kBound)), 0) << agent->output();
}

std::vector<std::string> AgentProcessTest::client(
    std::vector<std::string> args) const {
  std::vector<std::string> argv = {EXTMGR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--socket", sock});
  return argv;
}

RunResult AgentProcessTest::cli(std::vector<std::string> args) const {
  return run(client(std::move(args)));
}

nlohmann::json AgentProcessTest::showJson(std::string const& what) const {
  RunResult r = cli({"show", what, "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The output includes stderr, so the parse works only if the command prints nothing but JSON. On
  // failure the empty object lets the test continue to its own checks.
  return r.exitCode == 0 ? nlohmann::json::parse(r.output)
                         : nlohmann::json::object();
}

std::unique_ptr<Process> AgentProcessTest::watch(bool asJson) {
  std::vector<std::string> args = {"watch"};
  if (asJson) args.push_back("--json");
  auto p = std::make_unique<Process>(client(args));
  // The JSON needle has no spaces, so it matches only compact output.
  EXPECT_TRUE(p->waitFor(asJson ? "\"event\":\"synced\"" : "# synced", kBound))
      << p->output();
  return p;
}

}  // namespace extmgr::test

#include <archive.h>
#include <archive_entry.h>

#include "agent/RpmHeader.h"
#include "common/Sys.h"

namespace extmgr::test {

static std::string writeArchive(std::vector<Member> const& members, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_cpio_newc(a);
    archive_write_add_filter_gzip(a);
  }
  // The finished archive must fit in this fixed 4 MiB buffer; `used` receives its real size.
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  // Hard links are entries sharing an inode number, as cpio writes them.
  std::map<std::string, la_int64_t> inode;
  la_int64_t next = 1;
  // Numbers start at 1, and a repeated name keeps its first one. With "a" and then "b" linked to
  // "a", they get 1 and 2, but "b" is written with 1, which ties the two together.
  for (auto const& m : members) inode.emplace(m.name, next++);
  // Collected before writing, because a target usually precedes its link and its own header must
  // already show a link count of 2.
  std::set<std::string> linked;
  for (auto const& m : members)
    if (m.kind == Member::hardlink) linked.insert(m.target);
  for (auto const& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_dev(e, 1);
    archive_entry_set_ino64(
        e, inode[m.kind == Member::hardlink ? m.target : m.name]);
    archive_entry_set_nlink(
        e, m.kind == Member::hardlink || linked.count(m.name) ? 2 : 1);
    archive_entry_set_perm(e, m.kind == Member::dir ? 0755 : 0644);
    // Only regular files with data replace this zero. A hard link is written as a regular file
    // with no content of its own.
    archive_entry_set_size(e, 0);
    switch (m.kind) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        break;
      case Member::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    // libarchive's codes get lower as they get worse, so this lets a plain warning pass and throws
    // on failures.
    if (archive_write_header(a, e) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("archive writer: ") +
                               archive_error_string(a));
    if (m.kind == Member::file && !m.data.empty())
      archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the format's trailer and flushes the compressor, so `used` is final only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string makeZip(std::vector<Member> const& members) {
  return writeArchive(members, true);
}

std::string makeCpioGz(std::vector<Member> const& members) {
  return writeArchive(members, false);
}

std::string rpmWithPayload(std::string const& rpmPath,
                           std::string const& payload) {
  UniqueFd fd(::open(rpmPath.c_str(), O_RDONLY | O_CLOEXEC));
  // Called for its side effect: it leaves the file offset just past the header, where the payload
  // begins, and the lseek below reads that position to know where to cut.
  readRpmHeader(fd.get(), rpmPath);
  off_t const end = ::lseek(fd.get(), 0, SEEK_CUR);
  return readText(rpmPath).substr(0, static_cast<std::size_t>(end)) + payload;
}

}  // namespace extmgr::test
