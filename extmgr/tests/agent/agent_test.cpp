// The agent in process: Config changes drive installs through Config's
// notifiees, Config is kept on disk, and initialization is reported.
#include "agent/Agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Dump.h"
#include "agent/ConfigStore.h"
#include "agent/Installer.h"
#include "common/Print.h"
#include "support.h"

namespace extmgr::test {
namespace {

using Extension::Info;
using Extension::InfoKey;
using Extension::Status;

// AgentDirs is a base, so its paths are ready before the constructor body copies packages into
// ext. The packages are in place before a test makes its Agent, so the scan at start finds them.
struct AgentFixture : ::testing::Test, AgentDirs {
  AgentFixture() {
    for (auto n : {kHello1, kHello3, "tools.swix"})
      copyFile(fixture(n), ext + "/" + n);
  }
  // installerCommand stays unset here; a test that wants a script in place of the built-in
  // installer sets it on the returned copy.
  AgentOptions options() {
    AgentOptions o;
    o.stateDir = state;
    o.installRoot = root;
    o.extensionsDir = ext;
    return o;
  }
  // Status can hold several Infos with one file name, one for each generation of its content, so
  // this scans them and keeps the highest generation. It returns null when the name is unknown,
  // and callers that dereference the result at once rely on the Info being there.
  static Kiv::Ptr<Info> latest(Agent& a, std::string const& name) {
    Kiv::Ptr<Info> best;
    for (auto it = a.status()->infoIter(); it; ++it)
      if (it->filename().view() == name &&
          (!best || it->generation() > best->generation()))
        best = it.ptr();
    return best;
  }
  // Handles the Config change and waits for the installs it started.
  static void settle(Agent& a) {
    // Requiring a pending change first keeps a test from passing because its Config change was not
    // noticed and there was nothing to wait for. A failed ASSERT leaves this helper but not the
    // calling test. After start() the tests call agent.settle() directly, as they have no change
    // of their own to wait for.
    ASSERT_TRUE(a.pending());
    ASSERT_TRUE(a.settle(std::chrono::seconds(30)));
  }
};

// Keeps the whole sequence of values, so a test can check their order and catch a value that is
// reported twice.
class InitWatcher : public Status::Notifiee {
 public:
  std::vector<Status::InitializationStatus> seen;
  void onInitializationStatus() override {
    // The callback carries no value, so the status is read back from the notifier at the moment of
    // the call. That is why a short-lived inProgress is still seen.
    seen.push_back(notifier()->initializationStatus());
  }
};

TEST_F(AgentFixture, ConfigChangesInstallAndUninstall) {
  Agent agent(options());
  auto watcher = Kiv::make<InitWatcher>();
  // The watcher is attached between construction and start(), because initialization begins with
  // start() and a later watcher could miss inProgress.
  watcher->isRegisteredNotifieeIs(true);
  watcher->notifierIs(agent.status());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  // Comparing the whole vector pins the order and also fails on an extra notification. With no
  // installation in Config yet, initialization completes while hello is still not installed.
  EXPECT_EQ(watcher->seen, (std::vector<Status::InitializationStatus>{
                               Status::inProgress, Status::completed}));
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::notInstalled);

  // The number is the index of the request in Config; the uninstall further down deletes by it,
  // not by file name.
  agent.config()->installationIs(kHello1, 1);
  agent.config()->installationIs("tools.swix", 2);
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::notInstalled);  // deferred
  settle(agent);
  for (auto n : {kHello1, "tools.swix"}) {
    SCOPED_TRACE(n);
    auto i = latest(agent, n);
    EXPECT_EQ(i->status(), Info::installed) << i->statusDetail().stdString();
    EXPECT_EQ(i->statusDetail().stdString(), "");
    // A .swix can hold several RPMs. Equal counts show that each of them went in, where the status
    // alone would not tell how many did.
    EXPECT_EQ(i->installedRpmCount(), i->rpmCount());
  }
  // Installed RPMs are looked up by their own file name inside the .swix, not by the name of the
  // .swix.
  EXPECT_TRUE(latest(agent, "tools.swix")
                  ->installedRpm(Kiv::Name("tools-lib-1.0-1.noarch.rpm")));
  EXPECT_EQ(readText(root + "/opt/tools/greeting.txt"),
            "hello from tools 1.0\n");

  // There is no separate uninstall call: taking the request out of Config is what makes the agent
  // remove the package.
  agent.config()->installationDel(1);
  agent.config()->installationDel(2);
  settle(agent);
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::notInstalled);
  EXPECT_EQ(latest(agent, "tools.swix")->installedRpmCount(), 0u);
  // An empty snapshot means that directories made for the packages, such as opt, are gone as well
  // as their files.
  EXPECT_TRUE(snapshot(root).empty());
}

// The installer runs on the worker while the loop's thread goes on
// changing and reading the model; what comes in meanwhile is applied once
// it is done.
TEST_F(AgentFixture, ChangesWhileAnInstallRunsAreAppliedAfterIt) {
  // Opening a fifo for reading blocks until a writer opens it too. The test can therefore hold the
  // installer in mid-run for as long as it needs, without sleeping and hoping for the right
  // timing.
  std::string const gate = tmp.path() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::string const script = tmp.path() + "/installer";
  // Only the first install waits, until the test writes to the fifo.
  writeText(script, "#!/bin/sh\ncase \"$2\" in */" + std::string(kHello1) +
                        ") read x < '" + gate + "';; esac\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  // The script gets the operation, the package path and the install root as arguments, so its $2
  // is the path on install. The pattern matches a path ending in the name of hello; the one for
  // tools.swix falls through to exit 0.
  AgentOptions o = options();
  o.installerCommand = script;
  Agent agent(o);
  agent.start();
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));

  agent.config()->installationIs(kHello1, 1);
  // The test plays the event loop by hand here: wait for wakeFd, then call handleWake(). settle()
  // would not do, since it waits for the install to end, and that cannot happen before the fifo is
  // written.
  ASSERT_TRUE(waitReadable(agent.wakeFd(), std::chrono::seconds(1)));
  agent.handleWake();
  ASSERT_TRUE(agent.busy());
  // rfind with position 0 looks at the start of the string alone, so it yields 0 exactly when the
  // text begins with the prefix. What follows the prefix is left out of the comparison.
  EXPECT_EQ(latest(agent, kHello1)
                ->statusDetail()
                .stdString()
                .rfind("installing since ", 0),
            0u)
      << latest(agent, kHello1)->statusDetail().stdString();
  // This change arrives while the worker is busy with hello. The wake is handled, yet the empty
  // detail below shows that no install of tools.swix has begun.
  agent.config()->installationIs("tools.swix", 2);
  ASSERT_TRUE(waitReadable(agent.wakeFd(), std::chrono::seconds(1)));
  agent.handleWake();
  EXPECT_EQ(latest(agent, "tools.swix")->statusDetail().stdString(), "");
  // A running install does not count as installed; until the installer has ended, only the detail
  // text tells that something is going on.
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::notInstalled);

  {
    // Opening a fifo write-only blocks until a reader has it open, so this line also waits for the
    // script to reach its read. The inner scope closes the descriptor before the agent is settled.
    UniqueFd g(
        ::open(gate.c_str(), O_WRONLY | O_CLOEXEC));  // the installer reads it
    ASSERT_TRUE(g);
    // The newline matters: the shell's read takes a line, and ends with it.
    writeAll(g.get(), "go\n", gate);
  }
  // One settle covers both steps: hello finishes, and then the change that was held back starts
  // the install of tools.swix.
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));
  for (auto n : {kHello1, "tools.swix"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(latest(agent, n)->status(), Info::installed)
        << latest(agent, n)->statusDetail().stdString();
    EXPECT_EQ(latest(agent, n)->statusDetail().stdString(), "");
  }
}

// A peer's requests: each answered once the agent is done, at most a
// bound of them per connection, and gone with the connection.
TEST_F(AgentFixture, RequestsAreAnsweredBoundedAndGoWithTheirConnection) {
  Agent agent(options());
  agent.start();
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));
  // The two ends of a connection in one process: a is the agent's end, b the client's. Changes
  // travel between them when pump() is called, so the test decides when each side hears of the
  // other.
  Kiv::NboAttrLog::InProcessPair pair;
  auto const sr = Kiv::NboAttrLog::mount(agent.requests(), pair.a()->out());
  auto const so = Kiv::NboAttrLog::mount(agent.outcomes(), pair.a()->out());
  pair.pump();
  // The client finds the mounted requests by name in its own root directory. The cast gives null
  // for an entity that is missing or of another type, which the assertion below catches.
  Kiv::Ptr<Extension::Config> copy(dynamic_cast<Extension::Config*>(
      pair.b()->rootDir()->entity("requests").ptr()));
  ASSERT_TRUE(copy);
  // Four more than the bound, so the test fails if the excess is kept. The index serves as the
  // ticket, and all tickets ask about the same file to show that they are answered separately.
  Kiv::U32 const asked = Requests::kTicketsPerConnection + 4;
  for (Kiv::U32 t = 1; t <= asked; ++t) copy->installationIs(kHello1, t);
  // The first pump brings the requests to the agent, settling lets it answer them, and the second
  // pump carries the answers and the dropped excess back to the client's copy.
  pair.pump();
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));
  pair.pump();
  EXPECT_EQ(agent.requests()->installationCount(),
            Requests::kTicketsPerConnection);
  // The client's copy held four more at first; equal counts show that the refused ones were
  // deleted from it as well.
  EXPECT_EQ(copy->installationCount(), Requests::kTicketsPerConnection);
  EXPECT_EQ(agent.outcomes()->infoCount(), Requests::kTicketsPerConnection);
  // In outcomes the second half of the key is the ticket. In the agent's status it is the
  // generation of the file's content.
  auto const answer = agent.outcomes()->info(InfoKey(Kiv::String8(kHello1), 1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->presence(), Info::present);
  // Asking through requests reports on the file but does not install it: hello is still not
  // installed after the agent has settled.
  EXPECT_EQ(answer->status(), Info::notInstalled);

  copy->installationDel(1);  // read: the client takes its ticket away
  pair.pump();
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));
  EXPECT_FALSE(agent.outcomes()->info(InfoKey(Kiv::String8(kHello1), 1)));

  // The agent is told by the address of its own end of the connection. The clean-up is work for
  // the agent like the rest, so the counts are read after settling.
  agent.connectionEnded(pair.a().ptr());
  ASSERT_TRUE(agent.settle(std::chrono::seconds(30)));
  EXPECT_EQ(agent.requests()->installationCount(), 0u);
  EXPECT_EQ(agent.outcomes()->infoCount(), 0u);
}

TEST_F(AgentFixture, ForceInstallsOverTheCheck) {
  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  agent.config()->installationIs(kHello1, 1);
  agent.config()->installationIs(kHello3, 2);  // also package "hello"
  settle(agent);
  // The pointer is kept across the forced install below, where it is expected to show the new
  // status: the agent updates this Info in place, as the file's content has not changed.
  auto three = latest(agent, kHello3);
  EXPECT_EQ(three->status(), Info::notInstalled);
  // The text is compared in full, so a change to its wording has to be made here too. It names the
  // package, the file that holds it, and both ways out.
  EXPECT_EQ(three->statusDetail().stdString(),
            std::string("refused: package hello is installed by ") + kHello1 +
                "; force installs it anyway; Config keeps the request, which "
                "installs once that package is gone (\"extmgr uninstall " +
                kHello3 + "\" withdraws it)");

  // Setting the flag on the request already in Config is a change in itself. It makes the agent
  // try the refused install again, with no need to delete and add the request.
  agent.config()->installation(2)->forceIs(true);
  settle(agent);
  EXPECT_EQ(three->status(), Info::forceInstalled)
      << three->statusDetail().stdString();
  // This package writes below opt/hello-again, apart from the files of hello 1.0. Force overrides
  // the check on the package name here, with no two files competing for one path.
  EXPECT_EQ(readText(root + "/opt/hello-again/greeting.txt"),
            "hello from hello 3.0\n");
  // Forcing the second package in does not push out the first; both stay installed side by side.
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::installed);
}

TEST_F(AgentFixture, FailuresLandInStatusDetailAndInitialization) {
  {
    // A Config of its own, without an agent, is used to write the state file that the agent will
    // find when it starts.
    Extension::Config c("config");
    c.extensionsDirIs(Kiv::String8(ext));
    c.installationIs("missing.rpm", 1);
    c.installationIs(kHello1, 2);
    // No agent has run yet, so the directory is made by hand before the store writes into it.
    makeDirs(state, 0700);
    ConfigStore(state).save(c);
  }
  // Not an archive, though its name says so; the scan has to cope with it and still go on to the
  // other files.
  writeText(ext + "/broken.swix", "no zip");
  Agent agent(options());
  agent.config()->installationIs("broken.swix", 3);  // before start: no effect
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  // One failed install is enough to make initialization fail as a whole, yet hello, which was also
  // asked for, is installed, as checked below.
  EXPECT_EQ(agent.status()->initializationStatus(), Status::failed);
  std::string const detail =
      agent.status()->initializationStatusDetail().stdString();
  EXPECT_NE(detail.find("missing.rpm: not installed: no such file in " + ext),
            std::string::npos)
      << detail;
  // The detail lists what went wrong, so a file that was installed must not be named in it.
  EXPECT_EQ(detail.find(kHello1), std::string::npos) << detail;
  auto missing = latest(agent, "missing.rpm");
  // A requested file that is not in the directory still gets an Info, marked absent, which gives
  // its error a place to be shown.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->presence(), Info::absent);
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::installed);

  // The file turns up later: the watch installs it.
  copyFile(fixture(kHello3), ext + "/missing.rpm");
  // A copied file can cause several events, and the first may come before the content is complete.
  // The loop therefore handles events until the result shows. The deadline is checked between
  // waits of up to 5 s, so a wait begun just before it can stretch the loop to about 10 s.
  auto const deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (latest(agent, "missing.rpm")->presence() != Info::present &&
         std::chrono::steady_clock::now() < deadline) {
    if (waitReadable(agent.watchFd(), std::chrono::seconds(5)))
      agent.handleWatch();
  }
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  auto found = latest(agent, "missing.rpm");
  EXPECT_EQ(found->presence(), Info::present);
  // Same package name as the installed hello: refused, not forced.
  EXPECT_NE(found->statusDetail().stdString().find("refused: package hello"),
            std::string::npos)
      << found->statusDetail().stdString();
}

TEST_F(AgentFixture, ReplacedContentIsReinstalled) {
  // A name without a version lets the content change from 1.0 to 2.0 below while Config's request
  // stays the same.
  copyFile(fixture(kHello1), ext + "/hello.rpm");
  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  agent.config()->installationIs("hello.rpm", 1);
  settle(agent);
  ASSERT_EQ(latest(agent, "hello.rpm")->status(), Info::installed);
  replaceFile(fixture("hello-2.0-1.noarch.rpm"), ext + "/hello.rpm");
  auto const deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // latest() is called anew on each pass because new content gets a new Info with the next
  // generation; a pointer kept from before would stay at generation 1.
  while (latest(agent, "hello.rpm")->generation() != 2 &&
         std::chrono::steady_clock::now() < deadline)
    if (waitReadable(agent.watchFd(), std::chrono::seconds(5)))
      agent.handleWatch();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  auto two = latest(agent, "hello.rpm");
  ASSERT_EQ(two->generation(), 2u);
  EXPECT_EQ(two->status(), Info::installed) << two->statusDetail().stdString();
  // The Info of the old content is gone once the new one has taken over, so the name does not pile
  // up generations.
  EXPECT_FALSE(agent.status()->info(InfoKey(Kiv::String8("hello.rpm"), 1)));
  // The file on disk is the real proof: 2.0 was installed over 1.0 with no change to Config.
  EXPECT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 2.0\n");
}

// A new extensions directory from Config: rescanned, and watched through
// the same descriptor an event loop registered.
TEST_F(AgentFixture, NewExtensionsDirIsScannedAndWatched) {
  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  agent.config()->installationIs(kHello1, 1);
  settle(agent);
  // Taken before the directory changes and used for the wait below, as an event loop would that
  // registered it once.
  int const fd = agent.watchFd();
  std::string const other = tmp.sub("other");
  agent.config()->extensionsDirIs(Kiv::String8(other));
  settle(agent);
  EXPECT_EQ(agent.watchFd(), fd);
  // What was installed from the old directory stays installed.
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::installed);
  // Status and presence are independent: installed tells of the install root, absent tells that
  // the current extensions directory has no such file.
  EXPECT_EQ(latest(agent, kHello1)->presence(), Info::absent);
  // A file that was not installed has nothing left to report once its directory is no longer the
  // current one, so its Info disappears.
  EXPECT_FALSE(latest(agent, "tools.swix"));

  copyFile(fixture("tools.swix"), other + "/tools.swix");
  copyFile(fixture(kHello3), ext + "/old-dir.rpm");  // no longer watched
  auto const deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait is for an Info to appear at all, as the name has none in the new directory yet; null
  // is the normal state here.
  while (!latest(agent, "tools.swix") &&
         std::chrono::steady_clock::now() < deadline)
    if (waitReadable(fd, std::chrono::seconds(5))) agent.handleWatch();
  ASSERT_TRUE(latest(agent, "tools.swix"));
  EXPECT_EQ(latest(agent, "tools.swix")->filepath().stdString(),
            other + "/tools.swix");
  EXPECT_FALSE(latest(agent, "old-dir.rpm"));
}

// Two clients' copies give index 1 to different files before either has
// heard of the other's change. The agent takes the second as replacing the
// first within one message, moves the first to a free index, and writes
// index 1 again as its own change, so every copy ends equal to its Config.
TEST_F(AgentFixture, ConcurrentInstallsAtOneIndexBothSurvive) {
  Agent agent(options());
  agent.start();
  EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
  // Each pair is a connection of its own, and the same Config is mounted on both, so each client
  // holds a separate copy.
  Kiv::NboAttrLog::InProcessPair one, two;
  auto saOne = Kiv::NboAttrLog::mount(agent.config(), one.a()->out());
  auto saTwo = Kiv::NboAttrLog::mount(agent.config(), two.a()->out());
  // Both clients need their copy before copyOf can find it; until then the lookup has nothing to
  // return.
  one.pump();
  two.pump();
  auto copyOf = [](Kiv::NboAttrLog::InProcessPair& p) {
    return Kiv::Ptr<Extension::Config>(dynamic_cast<Extension::Config*>(
        p.b()->rootDir()->entity(Kiv::Name("config")).ptr()));
  };
  Kiv::Ptr<Extension::Config> a = copyOf(one), b = copyOf(two);
  ASSERT_TRUE(a && b);
  // Both writes happen before any pump, so neither copy knows that index 1 is taken in the other
  // one.
  a->installationIs(kHello1, 1);
  b->installationIs("tools.swix", 1);
  one.pump();  // the agent has hello at 1 and tells the second copy ...
  two.pump();  // ... while the second copy's tools arrives for index 1
  settle(agent);
  // The agent's repairs, hello at index 2 and index 1 written again, still have to reach both
  // clients before the copies can be compared.
  one.pump();
  two.pump();

  std::vector<std::pair<Kiv::U32, std::string>> held;
  for (auto it = agent.config()->installationIter(); it; ++it)
    held.emplace_back(it->index(), it->filename().stdString());
  // The later arrival keeps the index: tools.swix stays at 1, and hello, which was there first,
  // moves to 2, the lowest index still free.
  EXPECT_EQ(held, (std::vector<std::pair<Kiv::U32, std::string>>{
                      {1, "tools.swix"}, {2, kHello1}}));
  // Comparing dumps covers the contents of the copies, not just the number of installations, and
  // shows a readable difference when they do not match.
  std::string const dump = Kiv::canonicalDump(*agent.config());
  EXPECT_EQ(Kiv::canonicalDump(*a), dump);
  EXPECT_EQ(Kiv::canonicalDump(*b), dump);
  EXPECT_EQ(latest(agent, kHello1)->status(), Info::installed);
  EXPECT_EQ(latest(agent, "tools.swix")->status(), Info::installed);

  // A client that deletes one file and adds another at the same index in
  // two messages replaces it: nothing moves.
  a->installationDel(1);
  // This pump sends the deletion as a message of its own. Without it the deletion and the addition
  // could reach the agent together and look like the collision above.
  one.pump();
  a->installationIs(kHello3, 1);
  one.pump();
  settle(agent);
  held.clear();
  for (auto it = agent.config()->installationIter(); it; ++it)
    held.emplace_back(it->index(), it->filename().stdString());
  // kHello3 takes the place at index 1 and hello stays at 2. Had the agent treated this as a
  // collision, tools.swix would have turned up at another index.
  EXPECT_EQ(held, (std::vector<std::pair<Kiv::U32, std::string>>{
                      {1, kHello3}, {2, kHello1}}));
}

TEST_F(AgentFixture, EveryConfigChangeIsOnDiskAndReloads) {
  ConfigStore store(state);
  // Reads the file anew on each call. No settle comes between a change and its check below, so the
  // file must be up to date as soon as the setter returns.
  auto onDisk = [&] { return readText(store.path()); };
  std::string expected;
  {
    Agent agent(options());
    agent.start();
    EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
    auto const& c = agent.config();
    EXPECT_EQ(onDisk(), ConfigStore::toJson(*c));  // --dir was a change
    // The file need not exist for this: Config stores the request as it is, whether or not it can
    // be installed.
    c->installationIs("a.swix", 7);
    EXPECT_EQ(onDisk(), ConfigStore::toJson(*c));
    // Adding the request and setting its flag are two changes; what is on disk has to reflect the
    // second.
    c->installationIs("b c.rpm", 2)->forceIs(true);
    EXPECT_EQ(onDisk(), ConfigStore::toJson(*c));
    c->installation(7)->forceIs(true);
    EXPECT_EQ(onDisk(), ConfigStore::toJson(*c));
    c->installationDel(7);
    // The quote and the newline have to be escaped in JSON, and 4294967295 is the largest index
    // that fits in 32 bits.
    c->installationIs("\"quoted\"\n.rpm", 4294967295u);
    EXPECT_EQ(onDisk(), ConfigStore::toJson(*c));
    // Taken while the first agent still exists. It uses the printing form, not the store's file
    // format, so the reload is checked against something other than the text in the file.
    expected = toJson(*c).dump();
  }
  AgentOptions o = options();
  // With the option set, the agent would take the directory from it, and the test could not tell
  // whether the stored one had been read.
  o.extensionsDir.reset();  // from the state file this time
  Agent again(o);
  again.start();
  EXPECT_TRUE(again.settle(std::chrono::seconds(30)));
  EXPECT_EQ(toJson(*again.config()).dump(), expected);
  EXPECT_EQ(again.config()->extensionsDir().stdString(), ext);
}

TEST_F(AgentFixture, CorruptStateFileStopsTheAgentUntouched) {
  // The fault is a part of the expected message. The indexes -1 and 4294967296 lie just outside
  // the unsigned 32-bit range on either side, and 4294967296 would become 0 if it were cut to 32
  // bits.
  struct Case {
    std::string text, fault;
  } const cases[] = {
      {"{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": [",
       "syntax error"},
      {"", "syntax error"},
      {"[]", "not a JSON object"},
      {"{\"format\": 2, \"extensionsDir\": \"/x\", \"installations\": []}",
       "\"format\" must be 1"},
      {"{\"format\": 1, \"installations\": []}", "\"extensionsDir\" must be"},
      {"{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": -1, "
       "\"filename\": \"a.rpm\"}]}",
       "installations[0].index must be an unsigned 32-bit integer"},
      {"{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": 4294967296, "
       "\"filename\": \"a.rpm\"}]}",
       "installations[0].index must be"},
      {"{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": 1, "
       "\"filename\": \"a.rpm\"}, {\"index\": 1, \"filename\": \"b.rpm\"}]}",
       "installations[1].index 1 appears twice"},
      {"{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": 1, "
       "\"filename\": \"a.rpm\", \"force\": \"yes\"}]}",
       "installations[0].force must be true or false"},
  };
  makeDirs(state, 0700);
  std::string const path = state + "/config.json";
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(path, c.text);
    {
      // The agent lives in an inner scope, so it is already destroyed when the file is read again;
      // a write on the way down would be noticed too.
      Agent agent(options());
      try {
        agent.start();
        EXPECT_TRUE(agent.settle(std::chrono::seconds(30)));
        // ADD_FAILURE records the error and goes on, so one bad case does not hide the others.
        ADD_FAILURE() << "started";
      } catch (Error const& e) {
        std::string const m = e.what();
        // The message must begin with the path of the file, as that is what tells the user which
        // one to look at.
        EXPECT_EQ(m.rfind("state file " + path + ": ", 0), 0u) << m;
        EXPECT_NE(m.find(c.fault), std::string::npos) << m;
      }
    }
    // The text is compared as a whole: a faulty file is neither repaired nor replaced by an empty
    // Config.
    EXPECT_EQ(readText(path), c.text);
  }
  // The program: one line on stderr naming the file, exit code 3.
  RunResult r =
      run({EXTMGR_BIN, "agent", "--state-dir", state, "--install-root", root,
           "--dir", ext, "--socket", tmp.path() + "/s/sock"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output.rfind("extmgr: state file " + path + ": ", 0), 0u)
      << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  // The last case's text is still in place from the loop, so that is the fault the program ran
  // into.
  EXPECT_EQ(readText(path), cases[std::size(cases) - 1].text);
  // Loading comes before the install root is made: none of the runs above, in process or as a
  // program, left a root directory behind.
  EXPECT_FALSE(snapshot(tmp.path()).count("root"));
}

// An installation without "force" is not forced, whatever its
// neighbours say.
TEST_F(AgentFixture, StateFileInstallationWithoutForceIsNotForced) {
  makeDirs(state, 0700);
  writeText(state + "/config.json",
            "{\"format\": 1, \"extensionsDir\": \"" + ext +
                "\", \"installations\": ["
                "{\"index\": 1, \"filename\": \"a.rpm\", \"force\": true},"
                "{\"index\": 2, \"filename\": \"b.rpm\"},"
                "{\"index\": 3, \"filename\": \"c.rpm\", \"force\": false}]}");
  // The store is tested by itself here, without an agent, so the flags are seen as they were
  // loaded.
  Extension::Config c("config");
  ASSERT_TRUE(ConfigStore(state).load(c));
  // b.rpm has no flag and follows a forced entry, so a value carried over from the entry before
  // would show up as true.
  std::vector<std::pair<std::string, bool>> got;
  for (auto it = c.installationIter(); it; ++it)
    got.emplace_back(it->filename().stdString(), it->force());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a.rpm", true}, {"b.rpm", false}, {"c.rpm", false}}));
}

// Install records and journal entries are state files like config.json: a
// corrupt one, or one naming what no install writes, stops the agent with
// exit code 3 and one line naming the file, and the file stays as it was.
TEST_F(AgentFixture, CorruptRecordOrJournalIsAStateFault) {
  // A record's file is named after the first 32 characters of the hash of the extension's name. A
  // case must use the matching name to get past that check and reach the fault it is meant for.
  auto id = [](std::string const& name) {
    return sha256Text(name).substr(0, 32) + ".json";
  };
  // A valid record to start from; the cases built on it change one thing each, so the expected
  // fault is the one that is found. The digest is made up but has the right length and characters.
  InstallRecord good;
  good.filename = kHello1;
  good.digest = std::string(64, 'a');
  good.entries = {{"opt", PayloadEntry::dir, "", 0755, 0},
                  {"opt/x", PayloadEntry::file, "", 0644, 1}};
  // Going through recordToJson keeps the base in step with the format that the installer writes.
  nlohmann::json const rec = nlohmann::json::parse(recordToJson(good));
  // Works on a copy of the valid record, so cases do not affect each other; other keys keep their
  // values.
  auto with = [&](std::string const& key, nlohmann::json v) {
    nlohmann::json j = rec;
    j[key] = std::move(v);
    return j.dump();
  };
  // A journal entry wraps an operation around a whole record, so faults can be put in the
  // operation, in the record, or in how the record fits the entry's file name.
  auto journal = [&](std::string const& op, nlohmann::json r) {
    return nlohmann::json{{"op", op}, {"record", std::move(r)}}.dump();
  };
  // The file is relative to the state directory and tells which of the three kinds of state file
  // the case is about: install record, journal entry or config.json.
  struct Case {
    std::string file, text, fault;
  } const cases[] = {
      {"installed/" + id(kHello1), "{\"filename\": ", "syntax error"},
      {"installed/" + id(kHello1), "[1, 2]", "not a JSON object"},
      {"installed/" + id(kHello1), with("digest", 7),
       "\"digest\" must be a string"},
      {"installed/" + id(kHello1), with("digest", "not hex"),
       "\"digest\" is not a SHA-256"},
      {"installed/" + id("../../etc/passwd"),
       with("filename", "../../etc/passwd"),
       "\"filename\" is a path, not a file name"},
      {"installed/" + id("other.rpm"), rec.dump(),
       "record of another file name"},
      {"installed/" + id(kHello1),
       with("entries", nlohmann::json::array(
                           {{{"path", "../../etc/passwd"}, {"kind", "file"}}})),
       "climbs with '..'"},
      {"installed/" + id(kHello1),
       with("entries", nlohmann::json::array({{{"path", "opt/l"},
                                               {"kind", "symlink"},
                                               {"target", "/etc"}}})),
       "symlink 'opt/l' leaves the install root"},
      {"installed/" + id(kHello1), with("forced", "yes"),
       "\"forced\" must be a boolean"},
      {"journal/" + id(kHello1), "\xff\xfe", "syntax error"},
      {"journal/" + id(kHello1), journal("explode", rec),
       "unknown operation 'explode'"},
      {"journal/" + id(kHello1), "{\"op\": \"install\"}",
       "\"record\" is missing"},
      {"journal/" + id(kHello1),
       journal("install", nlohmann::json::parse(with("filename", "a/b"))),
       "\"filename\" is a path"},
      {"journal/" + id("other.rpm"), journal("uninstall", rec),
       "entry of another file name"},
      {"config.json",
       "{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": 1, "
       "\"filename\": \"../../etc/passwd\"}]}",
       "installations[0].filename is a path, not a file name: "
       "\"../../etc/passwd\""},
      {"config.json",
       "{\"format\": 1, \"extensionsDir\": \"/x\", \"installations\": "
       "[{\"index\": 1, "
       "\"filename\": \"..\"}]}",
       "installations[0].filename is not a file name"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    // Both trees are removed before each case, so the faulty file of one case cannot stop the
    // agent in the next.
    removeTree(state);
    removeTree(root);
    for (auto sub : {"/installed", "/journal"}) makeDirs(state + sub, 0700);
    std::string const path = state + "/" + c.file;
    writeText(path, c.text);
    RunResult r =
        run({EXTMGR_BIN, "agent", "--state-dir", state, "--install-root", root,
             "--socket", tmp.path() + "/s/sock"});
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_EQ(r.output.rfind("extmgr: state file " + path + ": ", 0), 0u)
        << r.output;
    EXPECT_NE(r.output.find(c.fault), std::string::npos) << r.output;
    // The JSON library puts this tag in its own exception texts; the user should get the agent's
    // wording instead.
    EXPECT_EQ(r.output.find("json.exception"), std::string::npos) << r.output;
    // Exactly one newline, so a fault whose text spans several lines fails here as well.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1)
        << r.output;
    EXPECT_EQ(readText(path), c.text);
    // A journal entry or record that is refused must not be acted on, not even in part, before the
    // agent stops.
    EXPECT_TRUE(snapshot(root).empty());
  }
}

}  // namespace
}  // namespace extmgr::test
