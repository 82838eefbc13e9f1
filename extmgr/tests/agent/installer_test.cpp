// The built-in and external installers: what they write, what uninstall
// leaves, and what untrusted payloads are refused.
#include "agent/Installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent/Archive.h"
#include "support.h"

namespace extmgr::test {
namespace {

// The digest is that of the file at the time of this call, and install() compares it with what it
// finds later. A test that wants a stale request changes the file in between.
InstallRequest request(std::string const& path, std::string const& name) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  InstallRequest r;
  r.filename = name;
  r.path = path;
  r.digest = sha256Fd(fd.get());
  // The length must exceed 5, so a bare ".swix" is not taken for an archive, while "a.swix", with
  // 6 characters, is. The check also keeps size() - 5 from wrapping around on shorter names.
  r.swix = name.size() > 5 && name.substr(name.size() - 5) == ".swix";
  return r;
}

// Members are initialized in the order they are declared, so tmp has to come first: the three
// directories are made inside it.
struct InstallFixture : ::testing::Test {
  TempDir tmp;
  std::string state = tmp.sub("state");
  std::string root = tmp.sub("root");
  std::string ext = tmp.sub("ext");

  // Puts a package into ext under its own name, or under another one when a test needs a special
  // name or several names for the same content.
  std::string place(std::string const& fixtureName,
                    std::string const& as = {}) {
    std::string const p = ext + "/" + (as.empty() ? fixtureName : as);
    copyFile(fixture(fixtureName), p);
    return p;
  }
  // A journal entry stands for an operation in progress; one left behind after an install, an
  // uninstall or a refusal would be taken up at the next start.
  bool journalEmpty() { return snapshot(state + "/journal").empty(); }
};

TEST_F(InstallFixture, UninstallLeavesTheRootAsItWas) {
  // Something already there that the packages share (opt/) or sit beside.
  ::mkdir((root + "/opt").c_str(), 0755);
  // opt now belongs to someone else as well, so uninstall must leave it and this file in place
  // even though the packages put their own directories below it.
  writeText(root + "/opt/existing.txt", "not ours\n");
  auto const before = snapshot(root);

  Installer inst(state, root);
  inst.start();
  auto const& hello = inst.install(request(place(kHello1), kHello1));
  auto const& tools = inst.install(request(place("tools.swix"), "tools.swix"));
  EXPECT_EQ(readText(root + "/opt/hello/greeting.txt"),
            "hello from hello 1.0\n");
  EXPECT_EQ(readText(root + "/opt/hello/sub/nested.txt"), "nested\n");
  // readlink adds no terminator. The zeroed buffer and the size less one keep the text terminated
  // for the comparison.
  char link[64] = {};
  ASSERT_GT(
      ::readlink((root + "/opt/hello/link").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "greeting.txt");
  EXPECT_EQ(readText(root + "/opt/tools/greeting.txt"),
            "hello from tools 1.0\n");
  EXPECT_EQ(readText(root + "/opt/tools-lib/greeting.txt"),
            "hello from tools-lib 1.0\n");
  ASSERT_EQ(tools.packages.size(), 2u);
  EXPECT_EQ(tools.packages.back().rpmFile,
            "tools-1.0-1.noarch.rpm");  // primary last
  EXPECT_EQ(hello.packages.at(0).fields.packageName, "hello");
  EXPECT_TRUE(journalEmpty());

  // Records survive a restart, and uninstall uses them.
  Installer again(state, root);
  // The second instance has nothing but the state directory to go by, so what it knows of the
  // packages was read from the records on disk.
  EXPECT_TRUE(again.start().empty());
  ASSERT_TRUE(again.record("tools.swix"));
  EXPECT_EQ(again.record(kHello1)->entries.size(), hello.entries.size());
  again.uninstall(kHello1);
  again.uninstall("tools.swix");
  // Compared with the snapshot taken before the first install: the packages' files are gone, and
  // opt with its existing file is still there.
  EXPECT_EQ(snapshot(root), before);
  EXPECT_TRUE(snapshot(state + "/installed").empty());
  EXPECT_TRUE(journalEmpty());
}

TEST_F(InstallFixture, ConflictsAndStaleRequestsWriteNothing) {
  Installer inst(state, root);
  inst.start();
  ::mkdir((root + "/opt").c_str(), 0755);
  ::mkdir((root + "/opt/hello").c_str(), 0755);
  // The file stands where hello wants to write and belongs to no recorded install, so the
  // installer may not overwrite it.
  writeText(root + "/opt/hello/greeting.txt", "someone else's\n");
  auto const before = snapshot(root);
  try {
    inst.install(request(place(kHello1), kHello1));
    // FAIL returns from the test and throws nothing, so the catch below sees errors from the
    // installer alone.
    FAIL() << "conflict not refused";
  } catch (Error const& e) {
    EXPECT_NE(
        std::string(e.what()).find("file conflict: 'opt/hello/greeting.txt'"),
        std::string::npos)
        << e.what();
  }
  // A file that changed after the scan is not installed either.
  InstallRequest stale = request(place("tools.swix"), "tools.swix");
  // The request still carries the digest of tools.swix while the path now holds hello, so the
  // digests differ and install() refuses.
  copyFile(fixture(kHello1), stale.path);
  EXPECT_THROW(inst.install(stale), Error);
  // One comparison covers both attempts, and it includes the other owner's greeting.txt with its
  // text.
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(inst.record(kHello1), nullptr);
  EXPECT_TRUE(journalEmpty());
}

// Global because the observer is a plain function that gets nothing but the text, so it has no
// other way to reach a test's own list.
std::vector<std::string> gSyncs;
void noteSync(std::string const& what) { gSyncs.push_back(what); }

// Every file an install writes is synced once, and every directory that
// got a new name, before the record that says installed is written.
TEST_F(InstallFixture, ExtractedFilesAreSyncedBeforeTheRecord) {
  Installer inst(state, root);
  inst.start();
  for (auto const* name : {kHello1, "tools.swix"}) {
    SCOPED_TRACE(name);
    gSyncs.clear();
    // The observer is set just for the install and taken off right after it, so syncs from start()
    // or a later test do not end up in the list.
    syncObserverIs(&noteSync);
    InstallRecord const rec = inst.install(request(place(name), name));
    syncObserverIs(nullptr);
    // Finds the sync of the new record's temporary file. Asking for the installed directory as
    // well leaves out the JSON files of the journal. The position splits the list: payload syncs
    // belong before it.
    auto const recordSync =
        std::find_if(gSyncs.begin(), gSyncs.end(), [](std::string const& w) {
          return w.find(".json.tmp") != std::string::npos &&
                 w.find("/installed/") != std::string::npos;
        });
    ASSERT_NE(recordSync, gSyncs.end()) << ::testing::PrintToString(gSyncs);
    std::set<std::string> dirs;
    std::size_t files = 0;
    for (auto const& e : rec.entries) {
      auto const slash = e.path.rfind('/');
      // The directory that got the new name is the entry's parent: for "opt/hello/link" it is
      // "opt/hello", and for "opt" it is "", the install root itself.
      dirs.insert(slash == std::string::npos ? "" : e.path.substr(0, slash));
      // Skipped only after the parent was noted, because a new directory or symlink is also a new
      // name in its parent.
      if (e.kind != PayloadEntry::file) continue;
      ++files;
      // The text is matched at its end, with the quote in front of the path, so "opt/x" is not
      // mistaken for the tail of a longer path such as "a/opt/x".
      std::string const tail = ": '" + e.path + "'";
      auto const isIt = [&](std::string const& w) {
        return w.size() >= tail.size() &&
               w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
      };
      EXPECT_EQ(std::count_if(gSyncs.begin(), recordSync, isIt), 1) << e.path;
      EXPECT_EQ(std::count_if(recordSync, gSyncs.end(), isIt), 0) << e.path;
    }
    // Keeps the test from passing with nothing checked, should the record list no files at all.
    EXPECT_GT(files, 0u);
    for (auto const& d : dirs)
      EXPECT_NE(std::find(gSyncs.begin(), recordSync,
                          "directory '" + d + "' of " + root),
                recordSync)
          << "directory '" << d << "'\n"
          << ::testing::PrintToString(gSyncs);
  }
}

// A payload cut short is found before anything is written.
TEST_F(InstallFixture, TruncatedPayloadIsRefusedBeforeAnythingIsWritten) {
  std::string const full = readText(fixture("hello-2.0-1.noarch.rpm"));
  // With an empty payload what remains is the part in front of it, so its size is the offset at
  // which the payload begins.
  std::size_t const header =
      rpmWithPayload(fixture("hello-2.0-1.noarch.rpm"), "").size();
  Installer inst(state, root);
  inst.start();
  // The cuts leave nothing of the payload, its first 20 bytes, half of it, and all but its last 8
  // bytes, so both an early and a very late end must be noticed.
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{20}, (full.size() - header) / 2,
        full.size() - header - 8}) {
    SCOPED_TRACE(keep);
    std::string const path = ext + "/cut.rpm";
    writeText(path, full.substr(0, header + keep));
    gSyncs.clear();
    syncObserverIs(&noteSync);
    // The request is made from the file already cut, so its digest matches and the refusal has to
    // come from reading the payload itself.
    EXPECT_THROW(inst.stage(request(path, "cut.rpm")), Error);
    EXPECT_THROW(inst.install(request(path, "cut.rpm")), Error);
    syncObserverIs(nullptr);
    // No sync at all means that neither an extracted file nor a journal entry was being written
    // when the cut was found.
    EXPECT_TRUE(gSyncs.empty()) << ::testing::PrintToString(gSyncs);
    EXPECT_TRUE(snapshot(root).empty());
    EXPECT_TRUE(journalEmpty());
  }
}

TEST(EntryPaths, NormalisedOrRefused) {
  // "." gives an empty path, which is the root itself and is accepted. "a/.." would lead to the
  // same place but is refused, since a ".." is not resolved in entry names.
  struct Case {
    std::string name, normal;  // normal empty with refused
    bool refused;
  } const cases[] = {
      {"./opt/a", "opt/a", false},
      {"opt//a/./b", "opt/a/b", false},
      {".", "", false},
      {"/etc/passwd", "", true},
      {"../x", "", true},
      {"./a/../../x", "", true},
      {"a/..", "", true},
      {std::string(300, 'a'), "", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      EXPECT_THROW(normalizeEntryPath(c.name), Error);
    } else {
      EXPECT_EQ(normalizeEntryPath(c.name), c.normal);
    }
  }
  // A target is followed from the link's own directory. For "opt/a/l" that is two levels deep, so
  // "../../x" ends in the root and "../../../x" leaves it. "b/../../../.." goes down to 3 and then
  // up 4, one level too far.
  struct Link {
    std::string path, target;
    bool inside;
  } const links[] = {
      {"opt/a/l", "greeting.txt", true},
      {"opt/a/l", "../../x", true},
      {"opt/a/l", "../../../x", false},
      {"l", "..", false},
      {"opt/l", "/etc", false},
      {"opt/l", "", false},
      {"opt/a/l", "b/../../../..", false},
      {"opt/a/l", "./././x", true},
  };
  for (auto const& l : links) {
    SCOPED_TRACE(l.path + " -> " + l.target);
    EXPECT_EQ(symlinkStaysInside(l.path, l.target), l.inside);
  }
}

// Real RPM headers carrying crafted payloads: every one is refused before a
// byte is written, and nothing appears inside or outside the root.
TEST_F(InstallFixture, UnsafePayloadsAreRefused) {
  // The parent of root, state and ext, so an entry that climbs out of the root by one level would
  // show up in its snapshot.
  std::string const outside = tmp.path();
  struct Case {
    std::string name;
    std::vector<Member> payload;
    std::string why;
  };
  // In the first case a harmless entry comes before the bad one: an installer that checked while
  // extracting would leave opt/ok behind. The oversized member has 3 MiB, more than the header
  // taken from hello states.
  std::vector<Case> const cases = {
      {"dotdot", {{"./opt/ok", "x"}, {"../evil", "x"}}, "climbs with '..'"},
      {"deep-dotdot", {{"./opt/../../evil", "x"}}, "climbs with '..'"},
      {"absolute", {{"/evil", "x"}}, "absolute entry name"},
      {"abs-link",
       {{"./opt/l", "", Member::symlink, "/etc"}},
       "leaves the install root"},
      {"up-link",
       {{"./opt/l", "", Member::symlink, "../../evil"}},
       "leaves the install root"},
      {"hardlink",
       {{"./opt/a", "x"}, {"./opt/b", "", Member::hardlink, "./opt/a"}},
       "hard link"},
      {"fifo",
       {{"./opt/p", "", Member::fifo}},
       "neither file, directory nor symlink"},
      {"oversized",
       {{"./opt/big", std::string(3u << 20, 'z')}},
       "larger than the header"},
      {"twice", {{"./opt/a", "x"}, {"./opt/a", "y"}}, "appears twice"},
  };
  Installer inst(state, root);
  inst.start();
  auto const before = snapshot(root);
  // Taken after start(), so anything the installer sets up in its state directory is already part
  // of it.
  auto const outsideBefore = snapshot(outside);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = ext + "/" + c.name + ".rpm";
    writeText(path, rpmWithPayload(fixture(kHello1), makeCpioGz(c.payload)));
    try {
      inst.install(request(path, c.name + ".rpm"));
      ADD_FAILURE() << "installed";
    } catch (Error const& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(snapshot(root), before);
    EXPECT_TRUE(journalEmpty());
  }
  // The test writes its crafted packages into ext itself, so entries below ext/ are dropped from
  // both snapshots before they are compared.
  auto outsideAfter = snapshot(outside);
  for (auto it = outsideAfter.begin(); it != outsideAfter.end();)
    it = it->first.rfind("ext/", 0) == 0 ? outsideAfter.erase(it)
                                         : std::next(it);
  auto expected = outsideBefore;
  for (auto it = expected.begin(); it != expected.end();)
    it = it->first.rfind("ext/", 0) == 0 ? expected.erase(it) : std::next(it);
  EXPECT_EQ(outsideAfter, expected);
}

// A link already in the root that points out of it is never written through.
TEST_F(InstallFixture, ExistingLinkOutOfTheRootIsNotFollowed) {
  std::string const elsewhere = tmp.sub("elsewhere");
  // The package's files go below opt, so following this link would put them in elsewhere, outside
  // the root.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/opt").c_str()), 0);
  Installer inst(state, root);
  inst.start();
  try {
    inst.install(request(place(kHello1), kHello1));
    FAIL() << "installed through the link";
  } catch (Error const& e) {
    EXPECT_NE(std::string(e.what()).find("outside the install root"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(snapshot(elsewhere).empty());
}

TEST_F(InstallFixture, ExternalInstallerGetsAnArgumentVector) {
  std::string const log = tmp.path() + "/calls";
  std::string const script = tmp.path() + "/installer";
  // Arguments are logged one per line; a name with spaces stays one
  // argument because nothing goes through a shell.
  writeText(
      script,
      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" + log +
          "'\necho ---- >> '" + log +
          "'\n"
          "case \"$2\" in *fail*) echo \"cannot do $1\" >&2; exit 3;; esac\n");
  ::chmod(script.c_str(), 0755);
  Installer inst(state, root, script);
  inst.start();
  // Split by a shell, this name would become several words and a second command; the log shows it
  // arriving as one argument.
  std::string const name = "my ext; rm -rf x.rpm";
  inst.install(request(place(kHello1, name), name));
  ASSERT_TRUE(inst.record(name));
  // The record notes that an external installer did the work; the uninstall below goes to the same
  // script.
  EXPECT_TRUE(inst.record(name)->external);
  inst.uninstall(name);
  // install is handed the path of the package, uninstall just its file name, and the install root
  // comes last in both.
  EXPECT_EQ(readText(log), "install\n" + ext + "/" + name + "\n" + root +
                               "\n----\n" + "uninstall\n" + name + "\n" + root +
                               "\n----\n");
  try {
    inst.install(request(place(kHello1, "fail.rpm"), "fail.rpm"));
    FAIL() << "failure not reported";
  } catch (Error const& e) {
    // The exit code and what the script wrote to stderr both end up in the message, so the user
    // learns the installer's own reason.
    EXPECT_NE(std::string(e.what()).find("exited with 3: cannot do install"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(inst.record("fail.rpm"), nullptr);
  // The script writes nothing into the root, so an empty root shows that the built-in extraction
  // did not run beside it.
  EXPECT_TRUE(snapshot(root).empty());
}

TEST_F(InstallFixture, ExternalInstallerThatHangsIsStopped) {
  std::string const script = tmp.path() + "/hang";
  // exec replaces the shell with sleep, so the process the installer started is the one that
  // hangs. Its 30 s are far beyond the limit of 1 s given below.
  writeText(script, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  Installer inst(state, root, script, std::chrono::seconds(1));
  inst.start();
  try {
    inst.install(request(place(kHello1), kHello1));
    FAIL() << "hang not stopped";
  } catch (Error const& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 1 s"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace extmgr::test
