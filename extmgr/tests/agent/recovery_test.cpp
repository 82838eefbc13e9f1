// Crashes: a real agent process is stopped at a chosen step by a test hold
// point, killed with SIGKILL, and the next start must find a consistent
// state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/Agent.h"
#include "agent/ConfigStore.h"
#include "support.h"

namespace extmgr::test {
namespace {

using Extension::Info;

// Runs a real agent as a child process up to a named hold point, kills it there, then starts an
// Agent inside the test over the same state and root directories and checks what it makes of the
// leftovers. configure() writes the saved config that both runs load, crashAt() produces the
// interrupted state, and cleanInstall() gives a reference tree to compare with. configure() has to
// come before crashAt(), because the child's command line names no extension files.
struct CrashFixture : ::testing::Test, AgentDirs {
  CrashFixture() {
    for (auto n : {kHello1, "tools.swix"}) copyFile(fixture(n), ext + "/" + n);
    makeDirs(state, 0700);
  }
  void configure(std::vector<std::string> const& files) {
    saveConfig(state, ext, files);
  }
  // Runs the agent until it reaches `hold`, then kills it.
  void crashAt(std::string const& hold, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        EXTMGR_BIN,       "agent", "--state-dir", state,
        "--install-root", root,    "--socket",    tmp.path() + "/run/sock"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c = spawn(argv, {"EXTMGR_TEST_HOLD=" + hold}, true);
    // The result is kept, not asserted here, so that the child is killed and reaped even when the
    // hold point was missed.
    bool const reached = waitReadable(c.hold, std::chrono::seconds(30));
    char buf[64] = {};
    if (reached) (void)!::read(c.hold, buf, sizeof buf - 1);
    ::kill(c.pid, SIGKILL);
    std::string out;
    int const st = waitExit(c, std::chrono::seconds(10), &out);
    ASSERT_TRUE(reached) << "hold point " << hold << " not reached: " << out;
    // Death by SIGKILL shows that the agent was still running at the hold; one that had exited by
    // itself would leave a different state.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << out;
  }
  // Leaves extensionsDir unset, so the restarted agent has to take that directory from the saved
  // config.
  AgentOptions options() {
    AgentOptions o;
    o.stateDir = state;
    o.installRoot = root;
    return o;
  }
  // What a clean install of `files` leaves in a root.
  std::map<std::string, std::string> cleanInstall(
      std::vector<std::string> const& files) {
    // Separate state and root keep the reference run out of the directories under test; the two
    // share just the packages in `ext`.
    TempDir other;
    AgentOptions o;
    o.stateDir = other.path() + "/state";
    o.installRoot = other.path() + "/root";
    o.extensionsDir = ext;
    Agent a(o);
    a.start();
    EXPECT_TRUE(a.settle(std::chrono::seconds(30)));
    Kiv::U32 i = 1;
    for (auto const& f : files)
      a.config()->installationIs(Kiv::String8(f), i++);
    EXPECT_TRUE(a.settle(std::chrono::seconds(30)));
    return snapshot(o.installRoot);
  }
};

// Interrupted installs: rolled back and done again, or found finished.
TEST_F(CrashFixture, InterruptedInstallIsRolledBackOrFinished) {
  struct Case {
    std::string hold, note;
  } const cases[] = {
      {"install-entry:3",
       "rolled back the interrupted install of " + std::string(kHello1)},
      {"install-entry:9", "rolled back the interrupted install of tools.swix"},
      {"install-recorded",
       "install of " + std::string(kHello1) + " had finished"},
  };
  // The expected notes place hold 3 inside the first package and hold 9 inside the second, so a
  // new order or changed fixture contents can move the holds.
  std::vector<std::string> const files = {kHello1, "tools.swix"};
  auto const expected = cleanInstall(files);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.hold);
    removeTree(root);
    removeTree(state);
    makeDirs(state, 0700);
    configure(files);
    crashAt(c.hold);
    // Proves that the crash came midway: a journal entry is left and the root is not yet the full
    // tree, even for install-recorded, where the second package is still to come.
    EXPECT_FALSE(snapshot(state + "/journal").empty());
    EXPECT_NE(snapshot(root), expected);

    Agent agent(options());
    agent.start();
    EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
    EXPECT_EQ(agent.status()->initializationStatus(),
              Extension::Status::completed);
    EXPECT_NE(
        agent.status()->initializationStatusDetail().stdString().find(c.note),
        std::string::npos)
        << agent.status()->initializationStatusDetail().stdString();
    EXPECT_EQ(snapshot(root), expected);
    EXPECT_TRUE(snapshot(state + "/journal").empty());

    // Nothing of the crashed attempt is left once everything is removed.
    agent.config()->installationDelAll();
    EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
    EXPECT_TRUE(snapshot(root).empty())
        << ::testing::PrintToString(snapshot(root));
  }
}

TEST_F(CrashFixture, InterruptedUninstallIsFinished) {
  configure({kHello1});
  {
    // This agent is gone at the end of the block, before the child opens the same state directory.
    Agent a(options());
    a.start();
    EXPECT_TRUE(a.settle(std::chrono::seconds(30)));
    ASSERT_FALSE(snapshot(root).empty());
  }
  // The saved list is now empty while the package is still installed, which makes the child start
  // an uninstall.
  configure({});
  crashAt("uninstall-journaled");
  // At this hold the journal is written but package files are still in place, so the restart has
  // real work to finish.
  EXPECT_FALSE(snapshot(root).empty());
  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  EXPECT_NE(
      agent.status()->initializationStatusDetail().stdString().find(
          "finished the interrupted uninstall of " + std::string(kHello1)),
      std::string::npos);
  EXPECT_TRUE(snapshot(root).empty());
  EXPECT_TRUE(snapshot(state + "/installed").empty());
}

// Killed between writing the new state file and renaming it: the old file
// is intact and loads; the next save replaces the leftover.
TEST_F(CrashFixture, InterruptedConfigWriteKeepsTheOldFile) {
  configure({kHello1});
  std::string const before = readText(state + "/config.json");
  std::string const otherDir = tmp.sub("other");
  // A different --dir makes the child save its config, which brings it to the hold before the
  // rename.
  crashAt("before-rename", {"--dir", otherDir});
  EXPECT_EQ(readText(state + "/config.json"), before);
  EXPECT_NE(readText(state + "/config.json.tmp").find(otherDir),
            std::string::npos);

  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  EXPECT_EQ(agent.config()->extensionsDir().stdString(), ext);
  ASSERT_TRUE(agent.config()->installation(1));
  // Changing a setting triggers a save; the file is compared right after, with no settle()
  // between.
  agent.config()->installation(1)->forceIs(true);
  EXPECT_EQ(readText(state + "/config.json"),
            ConfigStore::toJson(*agent.config()));
  EXPECT_FALSE(snapshot(state).count("config.json.tmp"));
}

}  // namespace
}  // namespace extmgr::test
