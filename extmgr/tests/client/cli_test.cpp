// The command line: scan output in both forms, help and exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace extmgr::test {
namespace {

// Runs the extmgr binary as a child process and checks what a user of the command line would see.
// Three tests let a command run to its end through run() and compare its exit code and collected
// output, two of them from tables of cases. The last one spawns an agent, stops it with a signal
// and then reads the state it left. No state passes from one test to another, and files are
// created only under a test's own TempDir.
TEST(Cli, ScanPrintsTheTreeAsTextAndJson) {
  TempDir tmp;
  std::string const dir = tmp.sub("ext");
  copyFile(fixture("tools.swix"), dir + "/tools.swix");
  // A file that is no package must not fail the scan: the exit code stays 0 and the file is
  // reported as absent, with the reason.
  writeText(dir + "/bad.rpm", "junk");

  RunResult text = run({EXTMGR_BIN, "scan", dir});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(text.output.rfind(
                "status status\n  initializationStatus: completed\n", 0),
            0u)
      << text.output;
  // Sorted by key, strings quoted, members nested under their Info.
  auto const bad = text.output.find("  info bad.rpm/1\n");
  auto const tools = text.output.find("  info tools.swix/1\n");
  // npos is the largest size_t, so without these checks a missing tools entry would satisfy the
  // order comparison below.
  ASSERT_NE(bad, std::string::npos);
  ASSERT_NE(tools, std::string::npos);
  EXPECT_LT(bad, tools);
  EXPECT_NE(text.output.find(
                "    presence: absent\n    presenceDetail: \"unreadable: " +
                dir + "/bad.rpm: not an RPM package\"\n"),
            std::string::npos)
      << text.output;
  // Enumerations in words in text, by the model's names in JSON.
  EXPECT_NE(text.output.find("    format: swix\n    presence: present\n"),
            std::string::npos);
  EXPECT_NE(text.output.find("    status: not installed\n"), std::string::npos);
  EXPECT_NE(text.output.find("    rpm tools-lib-1.0-1.noarch.rpm\n      "
                             "packageName: \"tools-lib\"\n"),
            std::string::npos);

  RunResult js = run({EXTMGR_BIN, "scan", dir, "--json"});
  ASSERT_EQ(js.exitCode, 0) << js.output;
  // parse throws on trailing text, so this also requires that --json prints nothing but the one
  // value.
  auto const j = nlohmann::json::parse(js.output);
  // Fatal because the lines below index a const json, which does no bounds check. bad.rpm sorts
  // before tools.swix, hence 0 and 1.
  ASSERT_EQ(j["info"].size(), 2u);
  EXPECT_EQ(j["info"][1]["filename"], "tools.swix");
  EXPECT_EQ(j["info"][1]["primaryRpm"], "tools-1.0-1.noarch.rpm");
  EXPECT_EQ(j["info"][1]["rpm"][0]["packageName"], "tools");
  EXPECT_EQ(j["info"][1]["rpm"][0]["installedSize"], 40);
  EXPECT_EQ(j["info"][0]["presence"], "absent");
  EXPECT_EQ(j["info"][1]["format"], "formatSwix");
}

TEST(Cli, ErrorsAreOneLineWithDocumentedCodes) {
  // In this table code 2 goes with a command line refused as given, such as an unusable
  // --installer value, and 1 with a directory, socket or recording that cannot be opened. `start`
  // is only a prefix, which leaves the system's own error text open.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string start;
  } const cases[] = {
      {{"scan", "/nonexistent/dir"},
       1,
       "extmgr: cannot read /nonexistent/dir: "},
      {{}, 2, "extmgr: a command is required (commands: agent, scan, show, "},
      {{"bogus"}, 2, "extmgr: unknown command \"bogus\" (commands: agent, "},
      {{"-q", "show", "-v"}, 2, "extmgr: -q and -v exclude each other"},
      {{"agent", "--log-level", "loud"}, 2, "extmgr: --log-level: "},
      {{"info"}, 2, "extmgr: FILE is required"},
      {{"scan"}, 2, "extmgr: DIR is required"},
      {{"frobnicate"}, 2, "extmgr: "},
      {{"agent", "--installer", "/nonexistent/installer"},
       2,
       "extmgr: --installer: "},
      {{"show", "bogus"}, 2, "extmgr: TREE: "},
      {{"install", "dir/file.rpm"},
       2,
       "extmgr: FILE is a file name in the agent's "
       "extensions directory, not a path: dir/file.rpm"},
      {{"install"}, 2, "extmgr: FILE is required"},
      {{"show", "--socket", "/nonexistent/sock"},
       1,
       "extmgr: cannot connect to the agent at /nonexistent/sock: "},
      {{"log", "/nonexistent/recording"}, 1, "extmgr: "},
  };
  for (auto const& c : cases) {
    std::vector<std::string> argv = {EXTMGR_BIN};
    // The case with empty args runs the bare program, which must ask for a command.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv);
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output.rfind(c.start, 0), 0u);
    // Exactly one newline: usage text after the error would fail here, and so would an
    // unterminated line.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
  }
}

TEST(Cli, HelpDescribesEveryOption) {
  struct Case {
    std::string command;
    // Substrings the help must contain. Help text that is not listed goes unnoticed, so a new
    // option needs its entry here.
    std::vector<std::string> says;
  } const cases[] = {
      {"agent",
       {"--dir", "--socket", "--state-dir", "--install-root", "--installer",
        "--installer-timeout", "--hello-timeout", "--frame-timeout",
        "--stall-timeout", "--silence-timeout", "--connections-per-user",
        "/mnt/flash/.extensions", "--log-level"}},
      {"show",
       {"TREE", "status or config", "--json", "--full", "--socket", "--record",
        "--timeout"}},
      {"list", {"--json", "--socket", "--timeout"}},
      {"info", {"FILE", "--json", "--socket", "--timeout"}},
      {"scan", {"DIR", "--json", "--full"}},
      {"watch",
       {"--json", "--socket", "--record", "--timeout", "connect again",
        "exit code 7"}},
      {"install",
       {"FILE", "--force", "--index", "--socket", "--record", "--timeout"}},
      {"uninstall", {"FILE", "--socket", "--timeout"}},
      {"dir", {"PATH", "--socket", "--timeout"}},
      {"log", {"FILE"}},
  };
  for (auto const& c : cases) {
    RunResult r = run({EXTMGR_BIN, c.command, "--help"});
    // Not fatal, so one command's failure does not hide the results of the rest.
    EXPECT_EQ(r.exitCode, 0) << c.command;
    for (auto const& s : c.says)
      EXPECT_NE(r.output.find(s), std::string::npos)
          << c.command << ": " << s << "\n"
          << r.output;
  }
}

// The agent runs until told to stop, and a stop is a clean exit.
TEST(Cli, AgentStopsCleanlyOnSigterm) {
  TempDir tmp;
  std::string const dir = tmp.sub("ext");
  copyFile(fixture("hello-1.0-1.noarch.rpm"), dir + "/hello.rpm");
  // State, root and socket all lie under tmp, away from any agent already on the machine. The
  // signal is sent only after the first output, since a SIGTERM that comes before a handler is set
  // would kill the process.
  Child c = spawn({EXTMGR_BIN, "agent", "--dir", dir, "--state-dir",
                   tmp.path() + "/state", "--install-root",
                   tmp.path() + "/root", "--socket", tmp.path() + "/run/sock"},
                  {});
  // Its start-up line says it is running.
  ASSERT_TRUE(waitReadable(c.out, std::chrono::seconds(30)));
  ::kill(c.pid, SIGTERM);
  std::string out;
  int const st = waitExit(c, std::chrono::seconds(10), &out);
  // WIFEXITED has to be tested too: death by an unhandled SIGTERM gives status 15 on Linux, from
  // which WEXITSTATUS alone would read 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("agent completed"), std::string::npos) << out;
  // Read after the exit: the directory given by --dir must have been saved in the state file.
  EXPECT_NE(readText(tmp.path() + "/state/config.json").find(dir),
            std::string::npos);
}

}  // namespace
}  // namespace extmgr::test
