// Helpers shared by the extmgr tests: temporary trees, fixtures, tree
// snapshots and child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace extmgr::test {

// A fresh directory under $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string sub(std::string const& name) const;  // made on demand

 private:
  std::string path_;
};

// The packages the build makes from fixtures/ (fixture() gives the path).
inline constexpr char const* kHello1 = "hello-1.0-1.noarch.rpm";
inline constexpr char const* kHello2 = "hello-2.0-1.noarch.rpm";
inline constexpr char const* kHello3 = "hello-3.0-1.noarch.rpm";
inline constexpr char const* kTools = "tools.swix";

std::string fixture(std::string const& name);
void copyFile(std::string const& from, std::string const& to);
// Writes to a temporary name and renames, as tools replacing files do.
void replaceFile(std::string const& from, std::string const& to);
void writeText(std::string const& path, std::string const& text);
std::string readText(std::string const& path);
void removeTree(std::string const& path);

// Every path below `root` with its kind and content (file data, link
// target), so two snapshots compare equal only for identical trees.
std::map<std::string, std::string> snapshot(std::string const& root);

// True when `fd` becomes readable within `timeout`.
bool waitReadable(int fd, std::chrono::milliseconds timeout);

struct Child {
  pid_t pid = -1;
  int out = -1;   // the child's stdout and stderr
  int hold = -1;  // read end of the EXTMGR_TEST_HOLD_FD pipe, or -1
};
// Starts `argv` with extra environment entries ("NAME=value"). With
// `holdPipe`, the child gets EXTMGR_TEST_HOLD_FD on a pipe.
Child spawn(std::vector<std::string> const& argv,
            std::vector<std::string> const& env, bool holdPipe = false);
// Waits for exit within `timeout`; returns the exit status from waitpid,
// or -1 after killing a child that did not exit.
int waitExit(Child& c, std::chrono::milliseconds timeout, std::string* output);

// Runs the child as another user (fork, setgroups, setgid, setuid, exec),
// for tests that run as root.
struct RunAs {
  uid_t uid;
  gid_t gid;
};
Child spawnAs(std::vector<std::string> const& argv,
              std::vector<std::string> const& env, RunAs as);

// What another user needs to run this build's program: a directory whose
// every ancestor it may search, holding copies of the program and the
// libraries it loads. The build tree may live under a private directory
// (a home of mode 0700, a mktemp -d), which that user cannot pass through.
class OtherUserKit {
 public:
  OtherUserKit();
  ~OtherUserKit();
  OtherUserKit(OtherUserKit const&) = delete;
  OtherUserKit& operator=(OtherUserKit const&) = delete;
  // Empty when the kit is ready; otherwise why it could not be made.
  std::string const& whyNot() const { return whyNot_; }
  std::string const& dir() const { return dir_; }  // mode 0711
  std::string bin() const { return dir_ + "/bin/extmgr"; }
  // The environment that makes the copy load the copied libraries.
  std::vector<std::string> env() const {
    return {"LD_LIBRARY_PATH=" + dir_ + "/lib"};
  }

 private:
  std::string dir_;
  std::string whyNot_;
};

// A child whose merged output is read as it comes, so a test can wait for
// a line (bounded) while the child runs. Killed and reaped when it goes.
class Process {
 public:
  Process(std::vector<std::string> const& argv,
          std::vector<std::string> const& env = {}, bool holdPipe = false);
  Process(Child c) : c_(c) {}
  ~Process();
  Process(Process const&) = delete;
  Process& operator=(Process const&) = delete;

  pid_t pid() const { return c_.pid; }
  int holdFd() const { return c_.hold; }
  int outFd() const { return c_.out; }
  std::string const& output() const { return out_; }
  bool running() const { return !exited_; }

  // Reads until `needle` appears in the output at or after `from`; false
  // when the bound passes or the output ends first.
  bool waitFor(std::string const& needle, std::chrono::milliseconds bound,
               std::size_t from = 0);
  // Reads what is there now, waiting at most `bound` for some; false when
  // the output ended.
  bool readSome(std::chrono::milliseconds bound);
  void signal(int sig) const;
  // The exit status as waitpid gives it; -1 when the bound passed (the
  // child is then killed).
  int wait(std::chrono::milliseconds bound);

 private:
  Child c_;
  std::string out_;
  bool exited_ = false;
  int status_ = 0;
};

// Waits until every process's output holds `needle`; false when the bound
// passed first. Reads all of them meanwhile, so none blocks on a full pipe.
bool waitForAll(std::vector<Process*> const& ps, std::string const& needle,
                std::chrono::milliseconds bound);

struct RunResult {
  int exitCode = -1;
  std::string output;
};
RunResult run(std::vector<std::string> const& argv,
              std::vector<std::string> const& env = {});

// Config as the agent finds it on disk in `state` (made when missing):
// the extensions directory `ext` and `files` installed in this order.
void saveConfig(std::string const& state, std::string const& ext,
                std::vector<std::string> const& files);

// An agent's directories under a fresh temporary one.
struct AgentDirs {
  TempDir tmp;
  std::string ext = tmp.sub("ext");
  std::string state = tmp.path() + "/state";
  std::string root = tmp.path() + "/root";
};

// A real agent process on directories of its own, driven by client
// processes: the suites that run the program end to end.
struct AgentProcessTest : ::testing::Test, AgentDirs {
  static constexpr std::chrono::seconds kBound{60};
  // The exit code in a waitpid status; -1 for a child that did not exit.
  static int exitCode(int status);

  std::string sock = tmp.path() + "/run/extmgr.sock";
  std::unique_ptr<Process> agent;
  // The agent's flags before its directories: a suite's own.
  std::vector<std::string> agentFlags;

  ~AgentProcessTest() override { stopAgent(); }

  // The agent's command line, on `socket` (default: sock).
  std::vector<std::string> agentArgs(std::string const& socket = {}) const;
  // Starts the agent (`args`, default agentArgs()) and, unless `hold`,
  // waits for its line saying it serves the socket.
  void startAgent(std::vector<std::string> const& env = {}, bool hold = false,
                  std::vector<std::string> args = {});
  // SIGTERM, and a clean exit expected.
  void stopAgent();

  // A client command line on the agent's socket.
  std::vector<std::string> client(std::vector<std::string> args) const;
  RunResult cli(std::vector<std::string> args) const;
  // `show status|config --json`, expected to succeed (else an empty
  // object).
  nlohmann::json showJson(std::string const& what) const;
  // A watch client that has printed its "synced" line.
  std::unique_ptr<Process> watch(bool asJson = true);
};

}  // namespace extmgr::test

namespace extmgr::test {

// Archive members for the writers below.
struct Member {
  enum Kind { file, dir, symlink, hardlink, fifo };
  Member(std::string n, std::string d, Kind k = file, std::string t = {})
      : name(std::move(n)), data(std::move(d)), kind(k), target(std::move(t)) {}
  std::string name;
  std::string data;
  Kind kind;
  std::string target;  // symlink or hard-link target
};

// A zip archive (a SWIX when it holds RPMs and a manifest).
std::string makeZip(std::vector<Member> const& members);
// A gzip-compressed cpio (newc) archive, the payload form of an RPM.
std::string makeCpioGz(std::vector<Member> const& members);
// The lead, signature and header of a real RPM followed by `payload`.
std::string rpmWithPayload(std::string const& rpmPath,
                           std::string const& payload);

}  // namespace extmgr::test
