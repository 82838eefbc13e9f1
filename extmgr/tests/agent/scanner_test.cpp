// The scanner on real fixture packages: fields, unreadable files,
// generations and the directory watch.
#include "agent/Scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support.h"

namespace extmgr::test {
namespace {

using Extension::Info;
using Extension::InfoKey;

// Checks how a Scanner turns the files of a directory into Info entries of a Status, keyed by file
// name and generation number. A test puts files into `dir`, calls dirIs() for the first scan, then
// changes files and either rescans them by name or lets watchUntil() pass inotify events on.
// Results are read back through info(). The scanner's callback looks at wantedNames at the time of
// the call, so a test fills that set before the step that depends on it.
struct ScanFixture : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.sub("ext");
  Kiv::Ptr<Extension::Status> status = Extension::statusFactory("status");
  std::set<std::string> wantedNames;
  // Declared after `status` and `wantedNames`, which it uses: members are built in this order and
  // destroyed in reverse, so both outlive the scanner.
  Scanner scanner{status, [this](std::string const& f) {
                    return wantedNames.count(f) > 0;
                  }};

  // The result tests false when there is no entry for that name and generation, which is how the
  // tests check that a generation is gone.
  Kiv::Ptr<Info> info(std::string const& name, Kiv::U32 gen) {
    return status->info(InfoKey(Kiv::String8(name), gen));
  }
  // Feeds inotify events to the scanner until `done` holds; false when it
  // does not within five seconds.
  bool watchUntil(std::function<bool()> const& done) {
    // One deadline covers the whole wait, so a run of unrelated events cannot extend it. The
    // condition is tested before waiting, so a state already reached needs no event.
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitReadable(scanner.watchFd(), left))
        return false;
      scanner.handleEvents();
    }
    return true;
  }
};

TEST_F(ScanFixture, RpmHeaderFillsInfoAndItsRpm) {
  copyFile(fixture(kHello1), dir + "/" + kHello1);
  scanner.dirIs(dir);
  ASSERT_EQ(status->infoCount(), 1u);
  auto i = info(kHello1, 1);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->filepath().stdString(), dir + "/" + kHello1);
  EXPECT_EQ(i->format(), Info::formatRpm);
  EXPECT_EQ(i->presence(), Info::present);
  EXPECT_EQ(i->presenceDetail().stdString(), "");
  EXPECT_EQ(i->status(), Info::notInstalled);
  // A plain RPM file is its own primary, and its single Rpm entry is keyed by the file name, not
  // by the package name from the header.
  EXPECT_EQ(i->primaryRpm().stdString(), kHello1);
  ASSERT_EQ(i->rpmCount(), 1u);
  auto r = i->rpm(Kiv::Name(kHello1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packageName().stdString(), "hello");
  EXPECT_EQ(r->version().stdString(), "1.0");
  EXPECT_EQ(r->release().stdString(), "1");
  EXPECT_EQ(r->vendor().stdString(), "Fixture Works");
  EXPECT_EQ(r->summary().stdString(), "Tiny hello fixture");
  EXPECT_EQ(r->description().stdString(),
            "The hello package, version 1.0, built for the tests.");
  EXPECT_EQ(r->url().stdString(), "https://example.invalid/hello");
  EXPECT_EQ(r->license().stdString(), "MIT");
  // greeting.txt (21 bytes), sub/nested.txt (7) and the link's target (12).
  EXPECT_EQ(r->installedSize(), 40u);
}

TEST_F(ScanFixture, SwixListsEveryRpmAndNamesThePrimary) {
  copyFile(fixture("tools.swix"), dir + "/tools.swix");
  scanner.dirIs(dir);
  auto i = info("tools.swix", 1);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->format(), Info::formatSwix);
  EXPECT_EQ(i->presence(), Info::present) << i->presenceDetail().stdString();
  // The primary comes from the archive's manifest. Rpm entries are keyed by member file name,
  // while packageName is the name without version and release.
  EXPECT_EQ(i->primaryRpm().stdString(), "tools-1.0-1.noarch.rpm");
  ASSERT_EQ(i->rpmCount(), 2u);
  EXPECT_EQ(
      i->rpm(Kiv::Name("tools-1.0-1.noarch.rpm"))->packageName().stdString(),
      "tools");
  EXPECT_EQ(i->rpm(Kiv::Name("tools-lib-1.0-1.noarch.rpm"))
                ->packageName()
                .stdString(),
            "tools-lib");
}

TEST_F(ScanFixture, OnlyRpmAndSwixNamesAreExtensions) {
  // Three ways to miss: another suffix, a leading dot in spite of the .rpm ending, and a further
  // suffix after .rpm.
  writeText(dir + "/notes.txt", "x");
  writeText(dir + "/.hidden.rpm", "x");
  copyFile(fixture(kHello1), dir + "/" + kHello1 + ".part");
  scanner.dirIs(dir);
  EXPECT_EQ(status->infoCount(), 0u);
}

// Files that are in the directory but cannot be used: each stays visible,
// absent, with the reason.
TEST_F(ScanFixture, UnreadableFilesAreAbsentWithTheReason) {
  std::string const rpm = readText(fixture(kHello1));
  // A valid manifest for a.rpm, so that the archives using it fail for their members and not for
  // the manifest.
  std::string const manifest = "primaryRpm: a.rpm\n";
  // The main header's first index entry overwritten.
  std::string badEntry = rpm;
  std::string const magic = "\x8e\xad\xe8\x01";
  // An RPM file has a signature header and then the main header, both starting with this magic, so
  // the second match is the main one.
  std::size_t const mainHeader = rpm.find(magic, rpm.find(magic) + 1);
  // Without this check a failed search would go unnoticed: npos + 16 wraps round to 15, and the
  // bytes near the start of the file would be overwritten instead.
  ASSERT_NE(mainHeader, std::string::npos);
  // The header's fixed part is 16 bytes (magic and version 4, reserved 4, entry count 4, data size
  // 4), so entry 0 starts at offset 16 and is itself 16 bytes long. Replacing 16 bytes with 16
  // leaves the rest of the file where it was.
  badEntry.replace(mainHeader + 16, 16, std::string(16, 'Z'));
  // `detail` is a part of the expected message, not the whole. The 200 bytes of truncated.rpm are
  // the 96-byte lead and 104 bytes more, which ends the file inside the signature header.
  struct Case {
    std::string name;
    std::string content;
    std::string detail;
  } const cases[] = {
      {"garbage.rpm", "this is not a package", "not an RPM package"},
      {"empty.rpm", "", "not an RPM package"},
      {"truncated.rpm", rpm.substr(0, 200),
       "truncated.rpm: truncated: the file ends inside its RPM signature "
       "header"},
      {"badentry.rpm", badEntry,
       "badentry.rpm: damaged RPM header: entry 0 is invalid"},
      {"notzip.swix", "PK not really", "not a zip archive"},
      {"nomanifest.swix", makeZip({{"a.rpm", rpm}}), "no manifest.txt"},
      {"noprimary.swix",
       makeZip({{"manifest.txt", "# nothing\n"}, {"a.rpm", rpm}}),
       "has no primaryRpm line"},
      {"badline.swix",
       makeZip({{"manifest.txt", "primaryRpm a.rpm\n"}, {"a.rpm", rpm}}),
       "line 1: expected 'key: value'"},
      {"lostprimary.swix",
       makeZip({{"manifest.txt", "primaryRpm: b.rpm\n"}, {"a.rpm", rpm}}),
       "primary RPM 'b.rpm' is not in the archive"},
      {"badmember.swix",
       makeZip({{"manifest.txt", manifest}, {"a.rpm", "junk"}}), "a.rpm: "},
      {"nested.swix",
       makeZip({{"manifest.txt", manifest}, {"a.rpm", rpm}, {"d/b.rpm", rpm}}),
       "'d/b.rpm' is not a plain file name"},
      {"twice.swix",
       makeZip({{"manifest.txt", manifest}, {"a.rpm", rpm}, {"a.rpm", rpm}}),
       "'a.rpm' appears twice"},
  };
  for (auto const& c : cases) writeText(dir + "/" + c.name, c.content);
  ::mkfifo((dir + "/fifo.rpm").c_str(), 0644);
  // The scan must also come back with a fifo in the directory: a blocking open of one for reading
  // waits until a writer appears.
  scanner.dirIs(dir);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = info(c.name, 1);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->presence(), Info::absent);
    std::string const d = i->presenceDetail().stdString();
    EXPECT_NE(d.find(c.detail), std::string::npos) << d;
    // Named once, by its path, on one line.
    EXPECT_EQ(d.rfind("unreadable: " + dir + "/" + c.name + ": ", 0), 0u) << d;
    // Catches a reader that starts its message with the file name while its caller adds the path
    // too, which would give "truncated.rpm: truncated.rpm: truncated".
    EXPECT_EQ(d.find(c.name + ": " + c.name), std::string::npos) << d;
    EXPECT_EQ(d.find("  "), std::string::npos) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos) << d;
    // Nothing read before the fault is kept: twice.swix has a good a.rpm ahead of the duplicate,
    // yet lists no RPM.
    EXPECT_EQ(i->rpmCount(), 0u);
  }
  // Checked apart from the table because this message does not contain the path.
  auto fifo = info("fifo.rpm", 1);
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->presenceDetail().stdString(),
            "unreadable: not a regular file (a fifo)");
}

TEST_F(ScanFixture, NewContentGetsTheNextGenerationTouchDoesNot) {
  std::string const path = dir + "/hello.rpm";
  copyFile(fixture(kHello1), path);
  scanner.dirIs(dir);
  ASSERT_TRUE(info("hello.rpm", 1));

  // Same bytes under a new inode and a newer mtime: same generation.
  replaceFile(fixture(kHello1), path);
  // UTIME_NOW in the nanoseconds field sets the current time, and the seconds field is then
  // ignored.
  timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  // rescan() reports whether anything changed: false here for equal bytes, true below for new
  // content.
  EXPECT_FALSE(scanner.rescan("hello.rpm"));
  EXPECT_TRUE(info("hello.rpm", 1));
  EXPECT_EQ(status->infoCount(), 1u);

  // New content: generation 2; generation 1 was not installed and goes.
  replaceFile(fixture("hello-2.0-1.noarch.rpm"), path);
  EXPECT_TRUE(scanner.rescan("hello.rpm"));
  auto two = info("hello.rpm", 2);
  ASSERT_TRUE(two);
  // The key is the name on disk, which stayed hello.rpm, although the content came from the 2.0
  // fixture.
  EXPECT_EQ(two->rpm(Kiv::Name("hello.rpm"))->version().stdString(), "2.0");
  EXPECT_FALSE(info("hello.rpm", 1));
  EXPECT_NE(scanner.digest(two->key()), "");

  // An installed generation stays, absent, until the installer moves on.
  two->statusIs(Info::installed);
  replaceFile(fixture("hello-3.0-1.noarch.rpm"), path);
  scanner.rescan("hello.rpm");
  ASSERT_TRUE(info("hello.rpm", 3));
  EXPECT_EQ(info("hello.rpm", 3)->presence(), Info::present);
  ASSERT_TRUE(info("hello.rpm", 2));
  // `two` still refers to the entry of generation 2, so the change made by the rescan shows
  // through it.
  EXPECT_EQ(two->presence(), Info::absent);
  EXPECT_EQ(two->presenceDetail().stdString(), "replaced by generation 3");
  EXPECT_EQ(scanner.latest("hello.rpm").ptr(), info("hello.rpm", 3).ptr());
  // Generation 2 is now neither installed nor the latest, so prune() may drop it.
  two->statusIs(Info::notInstalled);
  scanner.prune();
  EXPECT_FALSE(info("hello.rpm", 2));
}

TEST_F(ScanFixture, RemovedFileStaysOnlyWhenWantedOrInstalled) {
  for (auto n : {"kept.rpm", "dropped.rpm"})
    copyFile(fixture(kHello1), dir + "/" + n);
  // Both files have the same content and are removed alike, so this set alone decides which entry
  // survives.
  wantedNames = {"kept.rpm"};
  scanner.dirIs(dir);
  ASSERT_EQ(status->infoCount(), 2u);
  ::unlink((dir + "/kept.rpm").c_str());
  ::unlink((dir + "/dropped.rpm").c_str());
  scanner.rescan("kept.rpm");
  scanner.rescan("dropped.rpm");
  ASSERT_TRUE(info("kept.rpm", 1));
  EXPECT_EQ(info("kept.rpm", 1)->presence(), Info::absent);
  EXPECT_EQ(info("kept.rpm", 1)->presenceDetail().stdString(),
            "removed from " + dir);
  EXPECT_FALSE(info("dropped.rpm", 1));
}

TEST_F(ScanFixture, WatchSeesFilesAddedReplacedAndRemoved) {
  scanner.dirIs(dir);
  // A negative descriptor means that there is no watch; the later waits would then just run into
  // their time limit.
  ASSERT_GE(scanner.watchFd(), 0) << scanner.dirError();
  std::string const path = dir + "/hello.rpm";

  copyFile(fixture(kHello1), path);  // written in place: close-after-write
  EXPECT_TRUE(watchUntil([&] {
    auto i = info("hello.rpm", 1);
    return i && i->presence() == Info::present;
  }));

  replaceFile(fixture("hello-2.0-1.noarch.rpm"), path);  // rename over it
  EXPECT_TRUE(watchUntil([&] {
    auto i = info("hello.rpm", 2);
    // Waits for the old generation to go as well, not just for the new one to appear.
    return i && i->presence() == Info::present && !info("hello.rpm", 1);
  }));

  copyFile(fixture("tools.swix"), dir + "/tools.swix");
  ::unlink(path.c_str());
  // Both changes are made before any event is handled, so just the end state is checked. A count
  // of 1 means that the hello.rpm entry is gone, and the presence test lets the loop go on if the
  // copy was seen before it was readable.
  EXPECT_TRUE(watchUntil([&] {
    return status->infoCount() == 1 && info("tools.swix", 1) &&
           info("tools.swix", 1)->presence() == Info::present;
  }));
}

// Names that appear without a write or a move into the directory: each
// is seen, readable through its link or absent with the reason, and seen
// to go again.
TEST_F(ScanFixture, WatchSeesLinksFifosAndDirectories) {
  // The target lies outside the watched directory, so writing it raises no event there, but under
  // the same temporary directory, since a hard link cannot cross file systems.
  std::string const outside = tmp.sub("elsewhere") + "/hello.rpm";
  copyFile(fixture(kHello1), outside);
  scanner.dirIs(dir);
  ASSERT_GE(scanner.watchFd(), 0) << scanner.dirError();
  struct Case {
    char const* name;
    std::function<int(std::string const&)> make;
    char const* detail;  // empty: present
  } const cases[] = {
      {"hard.rpm",
       [&](std::string const& p) { return ::link(outside.c_str(), p.c_str()); },
       ""},
      {"soft.rpm",
       [&](std::string const& p) {
         return ::symlink(outside.c_str(), p.c_str());
       },
       ""},
      {"dangling.rpm",
       [](std::string const& p) {
         return ::symlink("/nonexistent/x.rpm", p.c_str());
       },
       "unreadable: a symbolic link to nothing"},
      {"fifo.rpm",
       [](std::string const& p) { return ::mkfifo(p.c_str(), 0644); },
       "unreadable: not a regular file (a fifo)"},
      {"dir.rpm", [](std::string const& p) { return ::mkdir(p.c_str(), 0755); },
       "unreadable: not a regular file (a directory)"},
  };
  // One name at a time: each entry must appear and go again before the next is made, so an event
  // for one case cannot satisfy another.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = dir + "/" + c.name;
    ASSERT_EQ(c.make(path), 0) << errnoText(errno);
    EXPECT_TRUE(watchUntil([&] {
      auto i = info(c.name, 1);
      // An empty `detail` has '\0' as its first character, which selects the check for presence
      // instead of the message.
      return i && (*c.detail ? i->presenceDetail().view() == c.detail
                             : i->presence() == Info::present);
    })) << (info(c.name, 1) ? info(c.name, 1)->presenceDetail().stdString()
                            : "no Info");
    // remove() also deletes an empty directory, which unlink() refuses. For the symbolic link,
    // unlink() takes away the link and leaves its target.
    ASSERT_EQ(*c.detail ? ::remove(path.c_str()) : ::unlink(path.c_str()), 0);
    EXPECT_TRUE(watchUntil([&] { return !info(c.name, 1); }));
  }
}

TEST_F(ScanFixture, MissingDirectoryIsReported) {
  // A directory that cannot be scanned is reported through dirError(), with the path in the text,
  // and adds no entries to the Status.
  scanner.dirIs(dir + "/nope");
  EXPECT_NE(scanner.dirError().find("nope"), std::string::npos);
  EXPECT_EQ(status->infoCount(), 0u);
}

}  // namespace
}  // namespace extmgr::test
