// The agent's state against what goes wrong around it: a second agent on
// the same state directory, a replacement that cannot be installed, a full
// disk, hostile files. A real agent process and real client processes;
// every wait is on an event (a line of output, an exit) with a bound.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "common/Sys.h"
#include "support.h"

namespace extmgr::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool endsWith(std::string const& s, std::string const& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct StateFixture : AgentProcessTest {
  // Config on disk before the agent starts, so the agent has nothing to
  // save at start.
  void configure(std::vector<std::string> const& files = {}) {
    saveConfig(state, ext, files);
  }

  static json infos(json const& status, std::string const& file) {
    json out = json::array();
    for (auto const& i : status["info"])
      if (i["filename"] == file) out.push_back(i);
    return out;
  }
  // Puts `bytes` in the directory under `name` in one rename, as a copy
  // tool does, and waits until the agent has looked at it.
  void drop(Process& w, std::string const& name, std::string const& bytes) {
    std::size_t const from = w.output().size();
    writeText(ext + "/." + name + ".part", bytes);
    ASSERT_EQ(::rename((ext + "/." + name + ".part").c_str(),
                       (ext + "/" + name).c_str()),
              0);
    ASSERT_TRUE(
        w.waitFor("\"entity\":\"status.info[" + name + "/", kBound, from))
        << w.output();
  }
};

// Header of hello 2.0 and half its payload: the header reads, the
// payload does not.
std::string cutPayload(std::string const& rpm) {
  std::string const full = readText(fixture(rpm));
  std::size_t const header = rpmWithPayload(fixture(rpm), "").size();
  return full.substr(0, header + (full.size() - header) / 2);
}

// A second agent on a state directory in use stops before it reads or
// changes anything, with the socket of the first or one of its own. The
// first is held in the middle of an install, its journal on disk.
TEST_F(StateFixture, SecondAgentOnTheStateDirectoryExitsAtOnce) {
  configure({kHello1});
  copyFile(fixture(kHello1), ext + "/" + kHello1);
  agent = std::make_unique<Process>(
      agentArgs(), std::vector<std::string>{"EXTMGR_TEST_HOLD=install-entry:2"},
      true);
  ASSERT_TRUE(waitReadable(agent->holdFd(), kBound)) << agent->output();
  auto const stateBefore = snapshot(state);
  auto const rootBefore = snapshot(root);
  ASSERT_FALSE(snapshot(state + "/journal").empty());

  std::string const otherSock = tmp.path() + "/other/extmgr.sock";
  std::string const otherDir = tmp.sub("other-ext");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } const cases[] = {
      {"same socket", agentArgs()},
      {"own socket and directory",
       [&] {
         auto a = agentArgs(otherSock);
         a.insert(a.end(), {"--dir", otherDir});
         return a;
       }()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output, "extmgr: state directory " + state +
                            " is in use by another agent (pid " +
                            std::to_string(agent->pid()) + "); " + state +
                            "/agent.lock is locked\n");
    EXPECT_EQ(snapshot(state), stateBefore);
    EXPECT_EQ(snapshot(root), rootBefore);
    struct stat st {};
    EXPECT_NE(::stat(otherSock.c_str(), &st), 0);
  }
  agent->signal(SIGKILL);
  agent->wait(kBound);

  // Once the holder is gone the directory is free again, and recovery
  // runs in the agent that gets it.
  startAgent();
  EXPECT_TRUE(agent->waitFor(
      "rolled back the interrupted install of " + std::string(kHello1), kBound))
      << agent->output();
  RunResult r = cli({"install", kHello1});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 1.0\n");
}

// A replacement that cannot be installed leaves the working install: the
// new generation's whole payload is checked before the old one goes.
TEST_F(StateFixture, TruncatedReplacementKeepsTheWorkingInstall) {
  configure();
  copyFile(fixture(kHello1), ext + "/plain.rpm");
  startAgent();
  RunResult first = cli({"install", "plain.rpm"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  auto const installed = snapshot(root);
  ASSERT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 1.0\n");

  auto w = watch();
  std::size_t const from = w->output().size();
  drop(*w, "plain.rpm", cutPayload(kHello2));
  ASSERT_TRUE(w->waitFor(
      R"("attribute":"statusDetail","entity":"status.info[plain.rpm/2]","origin":"agent","value":"install failed: )",
      kBound, from))
      << w->output();
  auto check = [&](char const* when, bool asked) {
    SCOPED_TRACE(when);
    EXPECT_EQ(snapshot(root), installed);
    json const all = infos(showJson("status"), "plain.rpm");
    int installedCount = 0, failedCount = 0;
    int installedGen = 0, failedGen = 0;
    for (auto const& i : all) {
      if (i["status"] == "installed") {
        ++installedCount;
        installedGen = i["generation"].get<int>();
        EXPECT_EQ(i["presence"], "absent") << i.dump();
      }
      if (i["presence"] == "present") {
        EXPECT_EQ(i["status"], "notInstalled") << i.dump();
        EXPECT_EQ(
            i["statusDetail"].get<std::string>().rfind("install failed: ", 0),
            0u)
            << i.dump();
        failedGen = i["generation"].get<int>();
        ++failedCount;
      }
    }
    EXPECT_EQ(installedCount, 1) << all.dump(1);
    EXPECT_EQ(failedCount, 1) << all.dump(1);
    // The content that came later keeps the later generation.
    EXPECT_LT(installedGen, failedGen) << all.dump(1);
    if (!asked) return;
    // The newest generation is the one that failed.
    RunResult again = cli({"install", "plain.rpm"});
    EXPECT_EQ(again.exitCode, 4) << again.output;
    EXPECT_EQ(again.output.rfind("plain.rpm/2: install failed: ", 0), 0u)
        << again.output;
  };
  check("running", true);
  EXPECT_NE(w->output().find("replaced by generation 2", from),
            std::string::npos);

  stopAgent();
  startAgent();
  check("after a restart", true);

  // Good content takes the old one's place.
  w = watch();
  std::size_t const at = w->output().size();
  drop(*w, "plain.rpm", readText(fixture(kHello2)));
  ASSERT_TRUE(
      w->waitFor(R"("origin":"agent","value":"installed"})", kBound, at))
      << w->output();
  EXPECT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 2.0\n");
  int installedCount = 0;
  for (auto const& i : infos(showJson("status"), "plain.rpm"))
    installedCount += i["status"] == "installed";
  EXPECT_EQ(installedCount, 1);

  // A replacement cut inside its header cannot even be read: asked for,
  // it says so, and the installed content stays.
  auto const good = snapshot(root);
  std::size_t const cut = w->output().size();
  drop(*w, "plain.rpm", readText(fixture(kHello1)).substr(0, 150));
  ASSERT_TRUE(w->waitFor(R"("value":"unreadable: )", kBound, cut))
      << w->output();
  RunResult unread = cli({"install", "plain.rpm"});
  EXPECT_EQ(unread.exitCode, 4) << unread.output;
  EXPECT_EQ(unread.output.rfind("plain.rpm/", 0), 0u) << unread.output;
  EXPECT_NE(unread.output.substr(0, unread.output.find('\n'))
                .find(": not installed: unreadable: "),
            std::string::npos)
      << unread.output;
  EXPECT_EQ(snapshot(root), good);
}

// The state directory on a small file system of its own (a tmpfs in a
// mount namespace of this test process), filled up: a change that cannot
// be saved is undone, the client says so, and nothing of it survives.
TEST_F(StateFixture, FullStateDiskUndoesTheChangeAndSaysSo) {
  makeDirs(state, 0700);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("extmgr-test", state.c_str(), "tmpfs", 0,
              "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoText(errno);
  configure();
  copyFile(fixture(kHello1), ext + "/" + kHello1);
  std::string const other = tmp.sub("other");
  startAgent();
  std::string const fill = state + "/fill";
  auto fillUp = [&] {
    UniqueFd fd(
        ::open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string const block(4096, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  };
  auto noTemps = [&] {
    for (auto const& [p, kind] : snapshot(state))
      EXPECT_FALSE(endsWith(p, ".tmp")) << p;
  };
  std::string const why = "Config could not be saved (cannot write " + state +
                          "/config.json.tmp: No space left on device)";

  fillUp();
  std::string const before = readText(state + "/config.json");
  struct Step {
    std::vector<std::string> args;
    std::string says;
  } const full[] = {
      {{"install", kHello1},
       std::string(kHello1) + "/1: not installed: " + why + "\n"},
      {{"dir", other},
       "extensionsDir \"" + other +
           "\": 1 extension files; failed (extensionsDir stays " + ext + ": " +
           why + ")\n"},
  };
  for (auto const& s : full) {
    RunResult r = cli(s.args);
    SCOPED_TRACE(::testing::PrintToString(s.args) + "\n" + r.output);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output.rfind(s.says, 0), 0u);
    EXPECT_EQ(readText(state + "/config.json"), before);
    noTemps();
    EXPECT_TRUE(snapshot(root).empty());
    json const c = showJson("config");
    EXPECT_EQ(c["extensionsDir"], ext);
    EXPECT_TRUE(c["installation"].empty()) << c.dump();
  }
  EXPECT_TRUE(agent->waitFor(
      "extmgr: Config not saved, the change is undone: cannot write " + state +
          "/config.json.tmp: No space left on device",
      kBound))
      << agent->output();

  // Room again: the change goes through; full again: an uninstall that
  // cannot be saved leaves the install.
  ASSERT_EQ(::unlink(fill.c_str()), 0);
  RunResult ok = cli({"install", kHello1});
  ASSERT_EQ(ok.exitCode, 0) << ok.output;
  fillUp();
  RunResult force = cli({"install", "--force", kHello1});
  EXPECT_EQ(force.exitCode, 4) << force.output;
  EXPECT_EQ(force.output.rfind(
                std::string(kHello1) + "/1: unchanged: " + why + "\n", 0),
            0u)
      << force.output;
  EXPECT_EQ(showJson("config")["installation"][0]["force"], false);
  RunResult un = cli({"uninstall", kHello1});
  EXPECT_EQ(un.exitCode, 4) << un.output;
  EXPECT_EQ(
      un.output.rfind(
          std::string(kHello1) + "/1: uninstall failed: " + why + "\n", 0),
      0u)
      << un.output;
  EXPECT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 1.0\n");
  noTemps();
  ASSERT_EQ(::unlink(fill.c_str()), 0);

  stopAgent();
  startAgent();
  json const c = showJson("config");
  ASSERT_EQ(c["installation"].size(), 1u) << c.dump();
  EXPECT_EQ(c["installation"][0]["filename"], kHello1);
  EXPECT_EQ(infos(showJson("status"), kHello1)[0]["status"], "installed");
}

// A zip whose directory says `member` is `size` bytes long, whatever its
// data holds.
std::string withDeclaredSize(std::string zip, std::string const& member,
                             std::uint32_t size) {
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i)
      zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (std::size_t at = 0;
       (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4)
    if (zip.compare(at + 46, member.size(), member) == 0) put32(at + 24);
  for (std::size_t at = 0;
       (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4)
    if (zip.compare(at + 30, member.size(), member) == 0) put32(at + 22);
  return zip;
}

// Hostile files dropped into a running agent's directory, and asked for:
// each is refused with its reason, the agent keeps serving, and what was
// installed before stays as it was.
TEST_F(StateFixture, HostileFilesAreRefusedAndTheAgentKeepsServing) {
  configure();
  copyFile(fixture(kTools), ext + "/" + kTools);
  startAgent();
  ASSERT_EQ(cli({"install", kTools}).exitCode, 0);
  auto const installed = snapshot(root);

  std::string const hello = readText(fixture(kHello1));
  std::string const rpm = readText(fixture("tools-1.0-1.noarch.rpm"));
  std::string const manifest = "primaryRpm: a.rpm\n";
  auto payload = [&](std::vector<Member> const& m) {
    return rpmWithPayload(fixture(kHello1), makeCpioGz(m));
  };
  std::mt19937 random(20261225);
  std::string noise(8192, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  std::string garbled = hello;
  for (std::size_t i = 96 + 16; i < 400 && i < garbled.size(); i += 7)
    garbled[i] ^= 0x5a;
  std::string const swix = readText(fixture(kTools));

  struct Case {
    std::string name, bytes, why;
  } const cases[] = {
      {"cut-header.rpm", hello.substr(0, 150), "not installed: unreadable: "},
      {"random.rpm", noise, "not installed: unreadable: "},
      {"garbled.rpm", garbled, "not installed: unreadable: "},
      {"cut-payload.rpm", cutPayload(kHello1), "install failed: "},
      {"dotdot.rpm", payload({{"./opt/ok", "x"}, {"../../evil", "x"}}),
       "climbs with '..'"},
      {"abs-link.rpm", payload({{"./opt/l", "", Member::symlink, "/etc"}}),
       "leaves the install root"},
      {"up-link.rpm",
       payload({{"./opt/l", "", Member::symlink, "../../../etc"}}),
       "leaves the install root"},
      {"no-primary.swix",
       makeZip({{"manifest.txt", "primaryRpm: gone.rpm\n"}, {"a.rpm", rpm}}),
       "primary RPM 'gone.rpm' is not in the archive"},
      {"no-manifest.swix", makeZip({{"a.rpm", rpm}}), "no manifest.txt"},
      {"dotdot.swix",
       makeZip({{"manifest.txt", manifest}, {"a.rpm", rpm}, {"../b.rpm", rpm}}),
       "is not a plain file name at the top level"},
      {"link.swix",
       makeZip({{"manifest.txt", manifest},
                {"a.rpm", "", Member::symlink, "/etc/passwd"}}),
       "is not a regular file"},
      {"cut.swix", swix.substr(0, swix.size() / 2),
       "not installed: unreadable: "},
      {"huge.swix",
       withDeclaredSize(makeZip({{"manifest.txt", manifest}, {"a.rpm", rpm}}),
                        "a.rpm", 0x80000000u),
       "member a.rpm is larger than 1 GiB"},
  };
  auto w = watch();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    drop(*w, c.name, c.bytes);
    RunResult r = cli({"install", c.name});
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_EQ(r.output.rfind(c.name + "/1: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.substr(0, r.output.find('\n')).find(c.why),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(snapshot(root), installed);
  }
  json const st = showJson("status");
  EXPECT_EQ(infos(st, kTools)[0]["status"], "installed");
  for (auto const& c : cases)
    EXPECT_EQ(infos(st, c.name)[0]["status"], "notInstalled") << c.name;
  EXPECT_TRUE(w->running());
  stopAgent();
}

}  // namespace
}  // namespace extmgr::test
