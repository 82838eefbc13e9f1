// End to end: a real agent process on a temporary directory and socket,
// driven by the extmgr client commands in their own processes. Every wait
// is on an event (a line of output, an exit) with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Kiv/Demuxer.h"
#include "Kiv/ScopeExit.h"
#include "agent/ConfigStore.h"
#include "common/Sys.h"
#include "common/Text.h"
#include "support.h"

namespace extmgr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct ClientFixture : AgentProcessTest {
  ClientFixture() {
    agentFlags = {"--dir", ext};
    for (auto n : {kHello1, kHello3, kTools})
      copyFile(fixture(n), ext + "/" + n);
  }

  static json infoOf(json const& status, std::string const& file) {
    json best;
    for (auto const& i : status["info"])
      if (i["filename"] == file &&
          (best.is_null() || i["generation"] > best["generation"]))
        best = i;
    return best;
  }
  std::vector<std::string> configured() const {
    std::vector<std::string> v;
    json const config = showJson("config");
    for (auto const& i : config["installation"])
      v.push_back(i["filename"].get<std::string>());
    std::sort(v.begin(), v.end());
    return v;
  }

  // An external installer script (sh) with `body`; the agent runs it.
  std::vector<std::string> agentWithInstaller(std::string const& body) const {
    std::string const script = tmp.path() + "/installer";
    writeText(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    std::vector<std::string> args = agentArgs();
    args.insert(args.end(), {"--installer", script});
    return args;
  }

  // Lets an installer waiting on the fifo `gate` go on.
  static void openGate(std::string const& gate) {
    UniqueFd g(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(g);
    writeAll(g.get(), "go\n", gate);
  }
  // A client's install of `file`, ended with its first generation
  // installed.
  static void expectInstalled(Process& p, std::string const& file) {
    EXPECT_EQ(exitCode(p.wait(kBound)), 0) << p.output();
    EXPECT_EQ(p.output().rfind(file + "/1: installed\n", 0), 0u) << p.output();
  }
};

// ---- Changing Config through the client's copy

// One agent, a sequence of commands: each step's exit code and output,
// and what the install root then holds.
TEST_F(ClientFixture, InstallForceInstallAndUninstall) {
  startAgent();
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string says;
    std::vector<std::string> rootHas, rootLacks;
  } const steps[] = {
      {{"install", kHello1},
       0,
       "hello-1.0-1.noarch.rpm/1: installed\n",
       {"opt/hello/greeting.txt"},
       {}},
      // Named again: nothing to send, the answer is the current state.
      {{"install", kHello1},
       0,
       "hello-1.0-1.noarch.rpm/1: installed\n",
       {},
       {}},
      {{"install", kTools},
       0,
       "tools.swix/1: installed\n",
       {"opt/tools/greeting.txt", "opt/tools-lib/greeting.txt"},
       {}},
      // hello-3.0 is package hello too: the check refuses it ...
      {{"install", kHello3},
       4,
       "hello-3.0-1.noarch.rpm/1: refused: package hello is installed by "
       "hello-1.0-1.noarch.rpm; force installs it anyway; Config keeps the "
       "request, which installs once that package is gone (\"extmgr "
       "uninstall hello-3.0-1.noarch.rpm\" withdraws it)\n",
       {},
       {"opt/hello-again"}},
      // ... and force installs it beside the other.
      {{"install", kHello3, "--force"},
       0,
       "hello-3.0-1.noarch.rpm/1: installed by force\n",
       {"opt/hello-again/greeting.txt"},
       {}},
      {{"uninstall", kHello1},
       0,
       "hello-1.0-1.noarch.rpm: not installed\n",
       {},
       {"opt/hello"}},
      {{"uninstall", kHello1},
       0,
       "hello-1.0-1.noarch.rpm: not installed\n",
       {},
       {}},
      {{"install", "missing.rpm"},
       4,
       "missing.rpm/1: not installed: no such file in " + ext + "\n",
       {},
       {}},
      {{"install", kHello1, "--index", "2"},
       2,
       "extmgr: installation 2 is tools.swix; uninstall it first or choose "
       "another --index\n",
       {},
       {"opt/hello"}},
      // hello-3.0 holds package hello now.
      {{"install", kHello1, "--index", "7"},
       4,
       "hello-1.0-1.noarch.rpm/1: refused: package hello is installed by "
       "hello-3.0-1.noarch.rpm; force installs it anyway; Config keeps the "
       "request, which installs once that package is gone (\"extmgr "
       "uninstall hello-1.0-1.noarch.rpm\" withdraws it)\n",
       {},
       {"opt/hello"}},
  };
  for (auto const& s : steps) {
    RunResult r = cli(s.args);
    SCOPED_TRACE(::testing::PrintToString(s.args) + "\n" + r.output);
    EXPECT_EQ(r.exitCode, s.code);
    EXPECT_EQ(r.output.rfind(s.says, 0), 0u);
    auto const files = snapshot(root);
    for (auto const& p : s.rootHas) EXPECT_TRUE(files.count(p)) << p;
    for (auto const& p : s.rootLacks) EXPECT_FALSE(files.count(p)) << p;
  }

  json const config = showJson("config");
  ASSERT_EQ(config["installation"].size(), 4u) << config.dump(2);
  EXPECT_EQ(config["installation"][0]["filename"], kTools);
  EXPECT_EQ(config["installation"][1]["filename"], kHello3);
  EXPECT_EQ(config["installation"][1]["force"], true);
  EXPECT_EQ(config["installation"][3]["index"], 7);

  json const status = showJson("status");
  EXPECT_EQ(infoOf(status, kHello3)["status"], "forceInstalled");
  EXPECT_EQ(infoOf(status, kTools)["status"], "installed");
  EXPECT_EQ(infoOf(status, kTools)["installedRpm"].size(), 2u);
  // The printed form of the copy is the agent's own: the same text the
  // in-process printer gives for a scan of the directory, apart from what
  // installing changed.
  EXPECT_EQ(infoOf(status, "missing.rpm")["presenceDetail"],
            "no such file in " + ext);

  // The agent logs which client each change came from.
  EXPECT_TRUE(agent->waitFor("extmgr: Config installation 1 \"" +
                                 std::string(kHello1) + "\", by client pid ",
                             kBound))
      << agent->output();
}

TEST_F(ClientFixture, DirChangeIsScannedAndAnswered) {
  startAgent();
  std::string const other = tmp.sub("other");
  copyFile(fixture("tools-1.0-1.noarch.rpm"), other + "/t.rpm");
  struct Step {
    std::string dir;
    int code;
    std::string says;
  } const steps[] = {
      {other, 0,
       "extensionsDir \"" + other + "\": 1 extension files; completed\n"},
      {tmp.path() + "/nonexistent", 4,
       "extensionsDir \"" + tmp.path() +
           "/nonexistent\": 0 extension files; failed "
           "(cannot read " +
           tmp.path() + "/nonexistent: No such file or directory)\n"},
      {ext, 0, "extensionsDir \"" + ext + "\": 3 extension files; completed\n"},
      // The same directory again: nothing sent, the current state answers.
      {ext, 0, "extensionsDir \"" + ext + "\": 3 extension files; completed\n"},
  };
  for (auto const& s : steps) {
    RunResult r = cli({"dir", s.dir});
    SCOPED_TRACE(s.dir + "\n" + r.output);
    EXPECT_EQ(r.exitCode, s.code);
    EXPECT_EQ(r.output, s.says);
    EXPECT_EQ(showJson("config")["extensionsDir"], s.dir);
  }
}

TEST_F(ClientFixture, CorruptRpmShowsWhyAndIsNotInstalled) {
  writeText(ext + "/bad.rpm", "not a package at all");
  startAgent();
  std::string const why = "unreadable: " + ext + "/bad.rpm: not an RPM package";

  RunResult text = cli({"show"});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  // The copy is proven equal to the agent's by digests.
  EXPECT_NE(text.output.find("\nverified: equal to the agent's copy\n"),
            std::string::npos)
      << text.output;
  auto const at = text.output.find("  info bad.rpm/1\n");
  ASSERT_NE(at, std::string::npos) << text.output;
  EXPECT_NE(
      text.output.find(
          "    presence: absent\n    presenceDetail: \"" + why + "\"\n", at),
      std::string::npos)
      << text.output;

  RunResult r = cli({"install", "bad.rpm"});
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_EQ(r.output.rfind("bad.rpm/1: not installed: " + why + "\n", 0), 0u)
      << r.output;
  EXPECT_TRUE(snapshot(root).empty());
}

// Files that appear in the directory without a write: a hard link, a
// symbolic link, a fifo. Asked for right after, each is known: installed
// through its link, or not, with the reason.
TEST_F(ClientFixture, LinkedFilesInstallAndAFifoSaysWhyNot) {
  startAgent();
  std::string const outside = tmp.sub("elsewhere");
  copyFile(fixture(kHello1), outside + "/h.rpm");
  copyFile(fixture("tools-1.0-1.noarch.rpm"), outside + "/t.rpm");
  ASSERT_EQ(::link((outside + "/h.rpm").c_str(), (ext + "/hard.rpm").c_str()),
            0);
  ASSERT_EQ(
      ::symlink((outside + "/t.rpm").c_str(), (ext + "/soft.rpm").c_str()), 0);
  ASSERT_EQ(::mkfifo((ext + "/fifo.rpm").c_str(), 0644), 0);
  struct Step {
    char const* file;
    int code;
    std::string says;
  } const steps[] = {
      {"hard.rpm", 0, "hard.rpm/1: installed\n"},
      {"soft.rpm", 0, "soft.rpm/1: installed\n"},
      {"fifo.rpm", 4,
       "fifo.rpm/1: not installed: unreadable: not a regular file (a fifo)\n"},
  };
  for (auto const& s : steps) {
    RunResult r = cli({"install", s.file});
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.exitCode, s.code);
    EXPECT_EQ(r.output.rfind(s.says, 0), 0u);
  }
  EXPECT_TRUE(snapshot(root).count("opt/tools/greeting.txt"));
}

// An installer that takes its time: the agent goes on serving meanwhile,
// shows the install running, and applies what came in once it is done.
TEST_F(ClientFixture, ClientsAreServedWhileAnInstallerRuns) {
  std::string const gate = tmp.path() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The first install waits until the test writes a line to the fifo.
  startAgent({}, false,
             agentWithInstaller("if [ \"$1\" = install ] && [ \"${2##*/}\" = " +
                                std::string(kHello1) + " ]; then read x < '" +
                                gate + "'; fi\nexit 0\n"));
  auto w = watch(false);
  Process first(client({"install", kHello1}));
  std::string const running = "agent status.info[" + std::string(kHello1) +
                              "/1].statusDetail = \"installing since ";
  ASSERT_TRUE(w->waitFor(running, kBound)) << w->output();
  Process second(client({"install", kTools}));

  // Served while the installer runs, with the install's progress.
  RunResult show = cli({"show", "--json"});
  ASSERT_EQ(show.exitCode, 0) << show.output;
  json const st =
      json::parse(show.output.substr(0, show.output.rfind('}') + 1));
  EXPECT_EQ(infoOf(st, kHello1)["statusDetail"].get<std::string>().rfind(
                "installing since ", 0),
            0u)
      << show.output;
  EXPECT_EQ(infoOf(st, kHello1)["status"], "notInstalled");
  EXPECT_TRUE(first.running());
  // A client that cannot wait that long is told what the agent is busy with.
  RunResult late = cli({"install", kHello3, "--timeout", "5"});
  EXPECT_EQ(late.exitCode, 5) << late.output;
  EXPECT_NE(late.output.find("no outcome within 5 s (it is installing " +
                             std::string(kHello1) + "/1 since "),
            std::string::npos)
      << late.output;

  ASSERT_NO_FATAL_FAILURE(openGate(gate));
  expectInstalled(first, kHello1);
  expectInstalled(second, kTools);
}

// Stopped while an installer runs: the agent says it waits for it, and
// exits cleanly once it is done; the next start knows the install.
TEST_F(ClientFixture, StoppingWaitsForTheRunningInstaller) {
  std::string const gate = tmp.path() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::vector<std::string> const args = agentWithInstaller(
      "[ \"$1\" = install ] && read x < '" + gate + "'\nexit 0\n");
  startAgent({}, false, args);
  auto w = watch(false);
  Process first(client({"install", kHello1}));
  ASSERT_TRUE(w->waitFor("statusDetail = \"installing since ", kBound))
      << w->output();
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->waitFor("extmgr: stopping once the install of \"" +
                                 std::string(kHello1) +
                                 "\" has finished (at most 300 s)\n",
                             kBound))
      << agent->output();
  EXPECT_TRUE(agent->running());
  ASSERT_NO_FATAL_FAILURE(openGate(gate));
  EXPECT_EQ(exitCode(agent->wait(kBound)), 0) << agent->output();
  startAgent({}, false, args);
  expectInstalled(first, kHello1);
}

// A failed install is tried again when asked again, with force or
// without, and each client hears its own attempt's outcome even when the
// text is the same as before.
TEST_F(ClientFixture, AskingAgainAfterAFailureRetriesAndAnswers) {
  std::string const calls = tmp.path() + "/calls";
  std::string const fixed = tmp.path() + "/fixed";
  startAgent({}, false,
             agentWithInstaller("echo \"$1\" >> '" + calls +
                                "'\n"
                                "if [ \"$1\" = install ] && [ ! -e '" +
                                fixed +
                                "' ]; then "
                                "echo 'no space left'; exit 1; fi\nexit 0\n"));
  std::string const failed =
      std::string(kHello1) + "/1: install failed: installer " + tmp.path() +
      "/installer install exited with 1: no space left\n";
  struct Step {
    std::vector<std::string> args;
    bool fix;
    int code;
    std::string says;
    int installs;  // installer runs so far
  } const steps[] = {
      {{"install", kHello1}, false, 4, failed, 1},
      {{"install", kHello1}, false, 4, failed, 2},
      {{"install", kHello1, "--force"}, false, 4, failed, 3},
      {{"install", kHello1, "--force"}, false, 4, failed, 4},
      {{"install", kHello1, "--force"},
       true,
       0,
       std::string(kHello1) + "/1: installed\n",
       5},
  };
  for (auto const& s : steps) {
    if (s.fix) writeText(fixed, "");
    std::vector<std::string> args = s.args;
    args.insert(args.end(), {"--timeout", "30"});
    RunResult r = cli(args);
    SCOPED_TRACE(::testing::PrintToString(s.args) + "\n" + r.output);
    EXPECT_EQ(r.exitCode, s.code);
    EXPECT_EQ(r.output.rfind(s.says, 0), 0u);
    std::string const log = readText(calls);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), s.installs) << log;
  }
}

// A refused install stays a wish: the refusal says so and how to take it
// back, and the uninstall that lets it in says what else it did.
TEST_F(ClientFixture, ARefusedWishIsToldAndTheUninstallThatLetsItInSaysSo) {
  startAgent();
  std::string const kept =
      "; force installs it anyway; Config keeps the request, which installs "
      "once that package is gone (\"extmgr uninstall ";
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string says;
  } const steps[] = {
      {{"install", kHello1}, 0, std::string(kHello1) + "/1: installed\n"},
      {{"install", kHello3},
       4,
       std::string(kHello3) + "/1: refused: package hello is installed by " +
           kHello1 + kept + kHello3 + "\" withdraws it)\n"},
      // Withdrawn: nothing else moves.
      {{"uninstall", kHello3},
       0,
       std::string(kHello3) + ": not installed\ninfo "},
      {{"install", kHello3}, 4, std::string(kHello3) + "/1: refused: "},
      // Kept: the blocker goes and the wish acts, and the client hears it.
      {{"uninstall", kHello1},
       0,
       std::string(kHello1) + ": not installed\nalso: " + kHello3 +
           ": installed\n"},
  };
  for (auto const& s : steps) {
    RunResult r = cli(s.args);
    SCOPED_TRACE(::testing::PrintToString(s.args) + "\n" + r.output);
    EXPECT_EQ(r.exitCode, s.code);
    EXPECT_EQ(r.output.rfind(s.says, 0), 0u);
  }
  auto const files = snapshot(root);
  EXPECT_TRUE(files.count("opt/hello-again/greeting.txt"));
  EXPECT_FALSE(files.count("opt/hello/greeting.txt"));
  // The agent's log says what it did, whoever's change it followed.
  EXPECT_TRUE(agent->waitFor(
      "extmgr: install of \"" + std::string(kHello3) + "\" done\n", kBound))
      << agent->output();
  RunResult j = cli({"uninstall", kHello3, "--json"});
  ASSERT_EQ(j.exitCode, 0) << j.output;
  EXPECT_EQ(json::parse(j.output)["summary"],
            std::string(kHello3) + ": not installed");
}

// Two clients change Config at the same moment; each holds its own copy.
// With explicit indexes the changes touch different members; with the
// default both pick the same free index, and the agent moves the one it
// got first to another index instead of losing it.
TEST_F(ClientFixture, TwoClientsChangingConfigAtOnceBothSurvive) {
  startAgent();
  struct Case {
    char const* name;
    std::vector<std::string> a, b;
  } const cases[] = {
      {"explicit indexes",
       {"install", kHello1, "--index", "10"},
       {"install", kTools, "--index", "20"}},
      {"default indexes", {"install", kHello1}, {"install", kTools}},
      {"install beside a dir change", {"install", kHello1}, {"dir", ext + "/"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (auto f : {kHello1, kTools}) {
        RunResult u = cli({"uninstall", f});
        ASSERT_EQ(u.exitCode, 0) << u.output;
      }
      ASSERT_EQ(configured(), std::vector<std::string>{}) << agent->output();
      ASSERT_EQ(cli({"dir", ext}).exitCode, 0);
      Child a = spawn(client(c.a), {});
      Child b = spawn(client(c.b), {});
      std::string outA, outB;
      EXPECT_EQ(exitCode(waitExit(a, kBound, &outA)), 0) << outA;
      EXPECT_EQ(exitCode(waitExit(b, kBound, &outB)), 0) << outB;
      std::vector<std::string> want = {kHello1};
      if (c.b[0] == "install") want.push_back(kTools);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(configured(), want);
      json const st = showJson("status");
      for (auto const& f : want)
        EXPECT_EQ(infoOf(st, f)["status"], "installed") << f;
      if (c.b[0] == "dir") {
        EXPECT_EQ(showJson("config")["extensionsDir"], ext + "/");
      }
    }
  }
}

// Another user reaches the socket through its group (mode 0660): it sees
// both trees, and its write is refused with nothing changed.
TEST_F(ClientFixture, ReadOnlyClientIsRefusedAndNothingChanges) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  // The other user runs its own copy of the program against a socket in a
  // directory it can reach, wherever this tree was cloned.
  OtherUserKit const kit;
  if (!kit.whyNot().empty()) GTEST_SKIP() << kit.whyNot();
  sock = kit.dir() + "/run/extmgr.sock";
  makeDirs(kit.dir() + "/run", 0711);
  ::chmod((kit.dir() + "/run").c_str(), 0711);
  startAgent();
  ASSERT_EQ(cli({"install", kHello1}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  std::string const configBefore = cli({"show", "config"}).output;
  std::string const statusBefore = cli({"show"}).output;
  std::string const stateBefore = readText(state + "/config.json");
  RunAs const member{65534, st.st_gid};  // nobody, in the socket's group
  RunAs const stranger{65534, 65534};
  auto runAs = [&](RunAs as, std::vector<std::string> args) {
    std::vector<std::string> argv = client(std::move(args));
    argv[0] = kit.bin();
    Child c = spawnAs(argv, kit.env(), as);
    RunResult r;
    r.exitCode = exitCode(waitExit(c, kBound, &r.output));
    return r;
  };

  RunResult show = runAs(member, {"show", "config"});
  EXPECT_EQ(show.exitCode, 0) << show.output;
  EXPECT_EQ(show.output, configBefore);

  struct Case {
    std::vector<std::string> args;
  } const writes[] = {
      {{"install", kTools}},
      {{"install", kHello1, "--force"}},
      {{"uninstall", kHello1}},
      {{"dir", "/"}},
  };
  for (auto const& w : writes) {
    RunResult r = runAs(member, w.args);
    SCOPED_TRACE(::testing::PrintToString(w.args) + "\n" + r.output);
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.output.rfind(
                  "extmgr: permission denied: the agent refused the change", 0),
              0u);
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
  }
  EXPECT_EQ(cli({"show", "config"}).output, configBefore);
  EXPECT_EQ(cli({"show"}).output, statusBefore);
  EXPECT_EQ(readText(state + "/config.json"), stateBefore);
  EXPECT_TRUE(agent->waitFor("write-update from readonly proxy", kBound))
      << agent->output();

  RunResult out = runAs(stranger, {"show"});
  EXPECT_EQ(out.exitCode, 1) << out.output;
  EXPECT_EQ(
      out.output.rfind("extmgr: cannot connect to the agent at " + sock, 0), 0u)
      << out.output;
}

// ---- Watching

TEST_F(ClientFixture, WatchPrintsFilesAddedAndRemovedWithTheirOrigin) {
  startAgent();
  auto text = watch(false);
  auto js = watch(true);
  std::size_t const fromText = text->output().size();
  std::size_t const fromJson = js->output().size();

  copyFile(fixture("tools-1.0-1.noarch.rpm"), ext + "/new.rpm");
  EXPECT_TRUE(text->waitFor(
      "agent status.info[new.rpm/1].rpm[new.rpm].packageName = \"tools\"\n",
      kBound, fromText))
      << text->output();
  ASSERT_EQ(::unlink((ext + "/new.rpm").c_str()), 0);
  EXPECT_TRUE(
      text->waitFor("agent status.info[new.rpm/1] deleted\n", kBound, fromText))
      << text->output();
  EXPECT_TRUE(js->waitFor(
      R"({"change":"deleted","entity":"status.info[new.rpm/1]","origin":"agent"})",
      kBound, fromJson))
      << js->output();

  std::string const t = text->output().substr(fromText);
  for (auto line : {"agent status.info[new.rpm/1] added\n",
                    "agent status.info[new.rpm/1].filepath = \"",
                    "agent status.info[new.rpm/1].presence = present\n",
                    "agent status.info[new.rpm/1].rpm[new.rpm] added\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  EXPECT_LT(t.find("added\n"), t.find("deleted\n"));

  // A Config change from another client shows up too, as the agent's.
  ASSERT_EQ(cli({"install", kTools}).exitCode, 0);
  EXPECT_TRUE(js->waitFor(
      R"({"attribute":"status","entity":"status.info[tools.swix/1]","origin":"agent","value":"installed"})",
      kBound, fromJson))
      << js->output();
  EXPECT_NE(
      js->output().find(
          R"({"change":"added","entity":"config.installation[1]","origin":"agent"})"),
      std::string::npos);

  // Interrupted: a clean exit.
  text->signal(SIGINT);
  EXPECT_EQ(exitCode(text->wait(kBound)), 0) << text->output();

  // The agent restarting: watch says so, connects again, and what changed
  // meanwhile arrives as the resync of the copies it had.
  auto brief = std::make_unique<Process>(client({"watch", "--timeout", "1"}));
  ASSERT_TRUE(brief->waitFor("# synced", kBound)) << brief->output();
  stopAgent();
  EXPECT_TRUE(js->waitFor(R"({"event":"disconnected","reason":")", kBound))
      << js->output();
  ASSERT_EQ(::unlink((ext + "/" + kHello3).c_str()), 0);
  startAgent();
  EXPECT_TRUE(js->waitFor(
      R"({"event":"reconnected","files":2,"installations":1})", kBound))
      << js->output();
  EXPECT_NE(
      js->output().find(
          R"({"change":"deleted","entity":"status.info[hello-3.0-1.noarch.rpm/1]","origin":"resync"})"),
      std::string::npos)
      << js->output();
  js->signal(SIGINT);
  EXPECT_EQ(exitCode(js->wait(kBound)), 0) << js->output();
  // No agent within --timeout: the end, with its own code.
  stopAgent();
  EXPECT_EQ(exitCode(brief->wait(kBound)), 7) << brief->output();
  EXPECT_NE(brief->output().find("# disconnected: "), std::string::npos)
      << brief->output();
  EXPECT_NE(brief->output().find("extmgr: the connection to the agent ended ("),
            std::string::npos)
      << brief->output();
}

// Fifty watch clients at once see the same changes in the same order.
TEST_F(ClientFixture, FiftyWatchersSeeTheSameSequence) {
  startAgent();
  std::vector<std::unique_ptr<Process>> ws;
  std::vector<Process*> all;
  for (int i = 0; i < 50; ++i) {
    ws.push_back(std::make_unique<Process>(client({"watch", "--json"})));
    all.push_back(ws.back().get());
  }
  ASSERT_TRUE(waitForAll(all, "\"event\":\"synced\"", kBound));
  std::vector<std::size_t> from;
  for (auto* w : all)
    from.push_back(w->output().find('\n', w->output().find("\"synced\"")) + 1);

  copyFile(fixture("tools-lib-1.0-1.noarch.rpm"), ext + "/lib.rpm");
  ASSERT_EQ(cli({"install", kTools}).exitCode, 0);
  ASSERT_EQ(cli({"install", kHello1, "--index", "5"}).exitCode, 0);
  ASSERT_EQ(cli({"uninstall", kTools}).exitCode, 0);
  ASSERT_EQ(::unlink((ext + "/lib.rpm").c_str()), 0);
  // The last change: when every watcher has it, each has all before it.
  copyFile(fixture("hello-2.0-1.noarch.rpm"), ext + "/last.rpm");
  ASSERT_TRUE(waitForAll(
      all,
      R"("entity":"status.info[last.rpm/1].rpm[last.rpm]","origin":"agent","value":"MIT"})",
      kBound));
  // A connection delivers in order: once the sentinel's first message is
  // in, so is everything the agent sent before it. Compared up to there.
  ASSERT_EQ(cli({"install", "sentinel.rpm", "--index", "99"}).exitCode, 4);
  std::string const sentinel =
      R"({"change":"added","entity":"config.installation[99]","origin":"agent"})";
  ASSERT_TRUE(waitForAll(all, sentinel, kBound));
  for (auto* w : all) w->signal(SIGTERM);
  std::string first;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(exitCode(all[i]->wait(kBound)), 0);
    std::string const& out = all[i]->output();
    std::string seq = out.substr(from[i], out.find(sentinel) - from[i]);
    if (i == 0) {
      first = seq;
      EXPECT_NE(first.find("status.info[lib.rpm/1]\",\"origin\":\"agent\"}"),
                std::string::npos);
      EXPECT_NE(first.find("\"entity\":\"config.installation[5]\""),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(seq, first) << "watcher " << i;
  }
}

// ---- Crashes

// The agent is killed at a hold point while a client's change is in
// flight, and started again: the client reconnects, finds on the new
// connection what the agent kept, and reports the outcome; a watch sees
// the connection end; the state file is intact and the root as after a
// clean install.
TEST_F(ClientFixture, AgentKilledMidChangeAndRestartedClientsReconnect) {
  struct Case {
    std::string hold;  // where the agent stops
    std::string note;  // what the restarted agent says it found
  } const cases[] = {
      {"install-entry:2",
       "rolled back the interrupted install of " + std::string(kHello1)},
      {"before-rename", ""},
  };
  std::map<std::string, std::string> clean;
  {
    TempDir other;
    std::string const r = other.path() + "/root";
    Process a({EXTMGR_BIN, "agent", "--dir", ext, "--state-dir",
               other.path() + "/state", "--install-root", r, "--socket",
               other.path() + "/s"});
    ASSERT_TRUE(a.waitFor("serving", kBound)) << a.output();
    RunResult i =
        run({EXTMGR_BIN, "install", kHello1, "--socket", other.path() + "/s"});
    ASSERT_EQ(i.exitCode, 0) << i.output;
    clean = snapshot(r);
    a.signal(SIGTERM);
    ASSERT_EQ(exitCode(a.wait(kBound)), 0);
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hold);
    removeTree(state);
    removeTree(root);
    makeDirs(state, 0700);
    // Config is on disk before the agent starts, so the hold point for its
    // writes is first reached by the client's change.
    {
      Extension::Config cfg("config");
      cfg.extensionsDirIs(Kiv::String8(ext));
      ConfigStore(state).save(cfg);
    }
    std::vector<std::string> args = agentArgs();
    args.erase(args.begin() + 2,
               args.begin() + 4);  // no --dir: nothing to save
    startAgent({"EXTMGR_TEST_HOLD=" + c.hold}, true, args);
    ASSERT_TRUE(agent->waitFor("serving " + sock, kBound)) << agent->output();
    auto w = watch(true);
    Process install(client({"install", kHello1, "--timeout", "60"}));
    ASSERT_TRUE(waitReadable(agent->holdFd(), kBound)) << agent->output();
    agent->signal(SIGKILL);
    int const killed = agent->wait(kBound);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    EXPECT_TRUE(w->waitFor("\"event\":\"disconnected\"", kBound))
        << w->output();

    // Intact: the old file or the new one, never a torn one.
    ConfigStore store(state);
    Extension::Config loaded("config");
    EXPECT_NO_THROW(store.load(loaded));

    startAgent({}, false, args);
    EXPECT_TRUE(w->waitFor("\"event\":\"reconnected\"", kBound)) << w->output();
    EXPECT_EQ(exitCode(install.wait(kBound)), 0) << install.output();
    EXPECT_EQ(
        install.output().rfind("hello-1.0-1.noarch.rpm/1: installed\n", 0), 0u)
        << install.output();
    if (!c.note.empty()) {
      EXPECT_TRUE(agent->waitFor(c.note, kBound)) << agent->output();
    }
    EXPECT_EQ(snapshot(root), clean);
    EXPECT_EQ(configured(), std::vector<std::string>{kHello1});
    auto again = watch(true);
    EXPECT_NE(again->output().find("\"files\":3"), std::string::npos)
        << again->output();
    stopAgent();
  }
}

// ---- Recording and reading a connection's stream

TEST_F(ClientFixture, RecordedStreamReadsAsMessages) {
  startAgent();
  ASSERT_EQ(cli({"install", kHello1}).exitCode, 0);
  std::string const rec = tmp.path() + "/show.rec";
  RunResult show = cli({"show", "--record", rec});
  ASSERT_EQ(show.exitCode, 0) << show.output;

  RunResult log = run({EXTMGR_BIN, "log", rec});
  ASSERT_EQ(log.exitCode, 0) << log.output;
  for (std::string const& line : std::vector<std::string>{
           "[1] id 1 attr 137 var 1 size 0 kind 0 trailing 0: hello: "
           "protocol " +
               std::to_string(Kiv::NboAttrLog::Demuxer::kProtocolVersion) +
               ", input capacity ",
           "declare Extension::Status (\"status\") as entity ",
           "declare Extension::Config (\"config\") as entity ",
           "status.info[hello-1.0-1.noarch.rpm/1] (Extension::Info) added as "
           "entity ",
           "status.info[hello-1.0-1.noarch.rpm/1] (Extension::Info).status = "
           "installed\n",
           "status.info[hello-1.0-1.noarch.rpm/1] (Extension::Info).filepath = "
           "\"" +
               ext + "/hello-1.0-1.noarch.rpm\"\n",
           "status.info[hello-1.0-1.noarch.rpm/1].rpm[hello-1.0-1.noarch.rpm] "
           "(Extension::Rpm).packageName = \"hello\"\n",
           "status.info[hello-1.0-1.noarch.rpm/"
           "1].installedRpm[hello-1.0-1.noarch.rpm] added",
           "config.installation[hello-1.0-1.noarch.rpm/1] "
           "(Extension::InstallationConfig) added",
           "(Extension::Status): sync mode synced\n"})
    EXPECT_NE(log.output.find(line), std::string::npos) << line << "\n"
                                                        << log.output;
  EXPECT_EQ(log.output.find("unreadable"), std::string::npos);

  // A recording cut inside a frame says so and keeps what came before.
  std::string const bytes = readText(rec);
  writeText(rec, bytes.substr(0, bytes.size() - 3));
  RunResult cut = run({EXTMGR_BIN, "log", rec});
  EXPECT_EQ(cut.exitCode, 0);
  EXPECT_NE(cut.output.find("bytes of an incomplete frame\n"),
            std::string::npos)
      << cut.output;
  EXPECT_NE(cut.output.find("declare Extension::Status"), std::string::npos);
}

// On a terminal a sync that takes long shows a progress line on standard
// error, and clears it when done. The agent is stopped (SIGSTOP) while the
// client connects, so the sync takes as long as the test wants.
TEST_F(ClientFixture, ATerminalShowsProgressWhileTheSyncWaits) {
  startAgent();
  int const master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string const slavePath = ::ptsname(master);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> argv = client({"show"});
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);

  agent->signal(SIGSTOP);
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int const slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || ::dup2(out[1], 1) < 0 || ::dup2(slave, 2) < 0)
      ::_exit(126);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Process show(Child{pid, out[0], -1});
  auto readTerminal = [&](std::string& into, std::string const& needle) {
    auto const deadline = std::chrono::steady_clock::now() + kBound;
    while (into.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (!waitReadable(master, 1s)) continue;
      char buf[512];
      ssize_t const n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
    return into.find(needle) != std::string::npos;
  };
  std::string terminal;
  bool const shown = readTerminal(terminal, "extmgr: syncing with the agent: ");
  agent->signal(SIGCONT);
  EXPECT_TRUE(shown) << terminal;
  EXPECT_EQ(exitCode(show.wait(kBound)), 0) << show.output();
  // Cleared: a carriage return and an erase to the end of the line.
  EXPECT_TRUE(readTerminal(terminal, "\r\033[K")) << terminal;
  EXPECT_EQ(show.output().rfind("status status\n", 0), 0u) << show.output();
  EXPECT_EQ(show.output().find('\r'), std::string::npos);
  ::close(master);
}

// Output for pipes carries no progress line, and each error is one line.
TEST_F(ClientFixture, PipedOutputHasNoProgressAndErrorsAreOneLine) {
  for (int i = 0; i < 200; ++i)
    copyFile(fixture(kHello1), ext + "/copy-" + std::to_string(i) + ".rpm");
  startAgent();
  RunResult r = cli({"show", "--json"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(json::parse(r.output)["info"].size(), 203u);
  EXPECT_EQ(json::parse(r.output)["verified"], true);
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
  stopAgent();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string start;
  } const cases[] = {
      {{"show"}, 1, "extmgr: cannot connect to the agent at " + sock + ": "},
      {{"watch"}, 1, "extmgr: cannot connect to the agent at " + sock + ": "},
      {{"install", kHello1},
       1,
       "extmgr: cannot connect to the agent at " + sock + ": "},
  };
  for (auto const& c : cases) {
    RunResult e = cli(c.args);
    SCOPED_TRACE(e.output);
    EXPECT_EQ(e.exitCode, c.code);
    EXPECT_EQ(e.output.rfind(c.start, 0), 0u);
    EXPECT_EQ(std::count(e.output.begin(), e.output.end(), '\n'), 1);
  }
}

// ---- Strings that are not UTF-8

// Bytes a JSON value holds, in either of its forms.
std::string bytesOf(json const& j) {
  auto b = bytesFromJson(j);
  EXPECT_TRUE(b) << j.dump();
  return b ? *b : std::string();
}

// A package whose header text and a payload file name are Latin-1, and a
// file whose own name is: every show, install, watch and restart keeps
// working and keeps the bytes exact.
TEST_F(ClientFixture, HeaderTextAndNamesThatAreNotUtf8StayExact) {
  std::string const latinName = "h\xe9llo.rpm";
  copyFile(fixture("latin-1.0-1.noarch.rpm"), ext + "/latin.rpm");
  copyFile(fixture(kHello1), ext + "/" + latinName);
  startAgent();
  auto w = watch();

  std::string const rec = tmp.path() + "/show.rec";
  RunResult text = cli({"show", "--record", rec});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_TRUE(isUtf8(text.output));
  RunResult log = run({EXTMGR_BIN, "log", rec});
  EXPECT_EQ(log.exitCode, 0) << log.output;
  EXPECT_TRUE(isUtf8(log.output)) << log.output;
  EXPECT_NE(log.output.find(
                ": status.info[h\\xe9llo.rpm/1] (Extension::Info) added as"),
            std::string::npos)
      << log.output;
  EXPECT_NE(text.output.find("  info h\\xe9llo.rpm/1\n"), std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("      summary: \"Caf\\xe9 fixture\"\n"),
            std::string::npos)
      << text.output;

  for (auto const& [file, summary] :
       {std::pair{std::string("latin.rpm"), "latin.rpm/1: installed\n"},
        std::pair{latinName, "h\\xe9llo.rpm/1: installed\n"}}) {
    RunResult r = cli({"install", file});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(summary, 0), 0u) << r.output;
    EXPECT_TRUE(isUtf8(r.output)) << r.output;
  }
  RunResult js = cli({"install", "latin.rpm", "--json"});
  ASSERT_EQ(js.exitCode, 0) << js.output;
  EXPECT_EQ(bytesOf(json::parse(js.output)["info"]["rpm"][0]["summary"]),
            "Caf\xe9 fixture");
  EXPECT_TRUE(snapshot(root).count("opt/latin/caf\xe9.txt"));
  ASSERT_TRUE(w->waitFor("\"value\":\"installed\"", kBound)) << w->output();

  // Restarted, the agent reads its records and Config back to the same
  // bytes.
  stopAgent();
  startAgent();
  json const status = showJson("status");
  json latin, named;
  for (auto const& i : status["info"]) {
    if (i["filename"] == "latin.rpm") latin = i;
    if (bytesOf(i["filename"]) == latinName) named = i;
  }
  ASSERT_FALSE(latin.is_null()) << status.dump(2);
  ASSERT_FALSE(named.is_null()) << status.dump(2);
  EXPECT_EQ(latin["status"], "installed");
  EXPECT_EQ(named["status"], "installed");
  EXPECT_EQ(bytesOf(latin["rpm"][0]["summary"]), "Caf\xe9 fixture");
  EXPECT_EQ(bytesOf(latin["rpm"][0]["description"]).substr(0, 13),
            "Cr\xe8me br\xfbl\xe9"
            "e:");
  EXPECT_EQ(bytesOf(showJson("config")["installation"][1]["filename"]),
            latinName);
  // What watch printed is JSON, line by line.
  std::istringstream lines(w->output());
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] == '{') {
      EXPECT_TRUE(json::accept(l)) << l;
    }
}

// A writable client's name that is not UTF-8 is stored exactly: the
// change is answered, logged and saved, and later changes go through.
TEST_F(ClientFixture, NameThatIsNotUtf8NeverBlocksConfig) {
  startAgent();
  RunResult bad = cli({"install", "bad\xff.rpm", "--timeout", "30"});
  EXPECT_EQ(bad.exitCode, 4) << bad.output;
  EXPECT_EQ(bad.output.rfind(
                "bad\\xff.rpm/1: not installed: no such file in " + ext, 0),
            0u)
      << bad.output;
  RunResult good = cli({"install", kHello1});
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_TRUE(agent->waitFor(
      "extmgr: Config installation 1 \"bad\\xff.rpm\", by client", kBound))
      << agent->output();
  RunResult config = cli({"show", "config"});
  EXPECT_EQ(config.exitCode, 0) << config.output;
  EXPECT_NE(config.output.find("    filename: \"bad\\xff.rpm\"\n"),
            std::string::npos)
      << config.output;

  stopAgent();
  startAgent();
  json const c = showJson("config");
  ASSERT_EQ(c["installation"].size(), 2u) << c.dump(2);
  EXPECT_EQ(bytesOf(c["installation"][0]["filename"]), "bad\xff.rpm");
  EXPECT_EQ(c["installation"][1]["filename"], kHello1);
}

// ---- Listing and reading one file

TEST_F(ClientFixture, ListInfoAndLongDescriptions) {
  copyFile(fixture("latin-1.0-1.noarch.rpm"), ext + "/latin.rpm");
  // A payload cut short: the header reads, the install fails.
  std::string const rpm = readText(fixture(kHello1));
  writeText(ext + "/short.rpm", rpm.substr(0, rpm.size() - 40));
  startAgent();
  ASSERT_EQ(cli({"install", kTools}).exitCode, 0);

  // -q: nothing but the exit code.
  RunResult quiet = cli({"-q", "install", "short.rpm"});
  EXPECT_EQ(quiet.exitCode, 4);
  EXPECT_EQ(quiet.output, "");
  RunResult info = cli({"info", "short.rpm"});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  // The path names the file once.
  EXPECT_NE(info.output.find("  statusDetail: \"install failed: " + ext +
                             "/short.rpm: unreadable payload: "),
            std::string::npos)
      << info.output;

  RunResult list = cli({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.output;
  EXPECT_EQ(
      list.output,
      "FILE                    GEN  FORMAT  PRESENCE  STATUS         PACKAGES\n"
      "hello-1.0-1.noarch.rpm  1    rpm     present   not installed  "
      "hello-1.0-1\n"
      "hello-3.0-1.noarch.rpm  1    rpm     present   not installed  "
      "hello-3.0-1\n"
      "latin.rpm               1    rpm     present   not installed  "
      "latin-1.0-1\n"
      "short.rpm               1    rpm     present   not installed  "
      "hello-1.0-1\n"
      "tools.swix              1    swix    present   installed      "
      "tools-1.0-1,tools-lib-1.0-1\n");
  json const lj = json::parse(cli({"list", "--json"}).output);
  ASSERT_EQ(lj.size(), 5u) << lj.dump(2);
  EXPECT_EQ(lj[4]["format"], "formatSwix");
  EXPECT_EQ(lj[4]["status"], "installed");
  EXPECT_EQ(lj[4]["packages"][1]["packageName"], "tools-lib");

  std::string const start =
      "      description: \"Cr\\xe8me br\\xfbl\\xe9"
      "e: the latin ";
  std::string const shortened = " (48 more bytes; --full shows them)\n";
  RunResult show = cli({"show"});
  auto const at = show.output.find(start);
  ASSERT_NE(at, std::string::npos) << show.output;
  EXPECT_NE(show.output.find(shortened, at), std::string::npos) << show.output;
  for (auto const& args : {std::vector<std::string>{"show", "--full"},
                           std::vector<std::string>{"info", "latin.rpm"}}) {
    RunResult r = cli(args);
    EXPECT_NE(r.output.find("longer than a line of a terminal.\"\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("--full shows"), std::string::npos) << r.output;
  }
  RunResult none = cli({"info", "nope.rpm"});
  EXPECT_EQ(none.exitCode, 4);
  EXPECT_EQ(none.output,
            "extmgr: nope.rpm: the agent knows no such extension file\n");
}

// A socket nobody accepts on yet (an agent crashed, another starting):
// show waits for it within --timeout instead of failing at once.
TEST_F(ClientFixture, ShowWaitsForAnAgentThatIsStarting) {
  makeDirs(tmp.path() + "/run", 0700);
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              0);
  }
  Process show(client({"-v", "show", "--timeout", "60"}));
  ASSERT_TRUE(show.waitFor("does not answer yet; trying again", kBound))
      << show.output();
  startAgent();
  EXPECT_EQ(exitCode(show.wait(kBound)), 0) << show.output();
  EXPECT_NE(show.output().find("status status\n"), std::string::npos)
      << show.output();
}

// Started with a low descriptor limit, the agent lifts it to what the
// system allows, and serves more clients than the inherited limit holds.
TEST_F(ClientFixture, TheAgentLiftsItsDescriptorLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512)
    GTEST_SKIP() << "the hard descriptor limit is " << was.rlim_max;
  {
    rlimit low = was;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Kiv::ScopeExit restore([&] { ::setrlimit(RLIMIT_NOFILE, &was); });
    startAgent();
  }
  std::string const limits =
      readText("/proc/" + std::to_string(agent->pid()) + "/limits");
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::strlen("Max open files")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits;

  std::vector<UniqueFd> held;
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              0);
    held.push_back(std::move(fd));
  }
  RunResult const r = cli({"show", "status"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
}  // namespace
}  // namespace extmgr::test
