// Finds extension files in a directory and keeps one Extension::Info per
// file and generation in a Status. Watches the directory with inotify; the
// watch is a descriptor any event loop can poll, and handleEvents() does
// the work when it is readable.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "common/Sys.h"

namespace extmgr {

// Generation rule: a file keeps its generation while its content digest
// (SHA-256) stays the same; the digest is recomputed only when inode,
// size, mtime or ctime change, so a touch costs one read and no new
// generation. New content gets generation = highest known + 1.
//
// Old generations: an Info stays while it is present, installed, or the
// latest generation of a file that is in the directory (an unreadable one
// shows why) or that Config wants (a missing one shows that it is missing).
// Anything else is deleted at once. A replaced file's installed generation
// therefore stays, absent with "replaced by generation N", until the installer
// has moved to the new one.
class Scanner {
 public:
  // Tells whether Config wants a file name installed.
  using Wanted = std::function<bool(std::string const&)>;

  Scanner(Kiv::Ptr<Extension::Status> status, Wanted wanted);
  ~Scanner();

  // Points the scanner at `dir`, starts watching it and scans it.
  // `beforeScan` runs once the directory is known and before it is read:
  // content known from elsewhere (the install records) is older than what
  // the directory holds now, and takes the lower generations.
  void dirIs(std::string const& dir,
             std::function<void()> const& beforeScan = nullptr);
  std::string const& dir() const { return dir_; }
  // Why the directory could not be read or watched; empty when fine.
  std::string const& dirError() const { return dirError_; }

  // Reads the directory again, as after an inotify queue overflow.
  void scanAll();
  // Looks at one name again; true when the Status changed.
  bool rescan(std::string const& filename);

  // The inotify descriptor (the same for the scanner's life; -1 only when
  // inotify is unavailable) and its handler, which rescans what the events
  // name. True when the Status changed.
  int watchFd() const { return watch_.get(); }
  bool handleEvents();

  // Digest of the content an Info describes; empty when unknown.
  std::string digest(Extension::InfoKey const& key) const;
  // The latest generation of a file name, or null.
  Kiv::Ptr<Extension::Info> latest(std::string const& filename) const;
  // Creates or finds an Info for a file the scanner has never seen, such as
  // a wanted name that is missing or content installed before a restart.
  Kiv::Ptr<Extension::Info> infoFor(std::string const& filename,
                                    std::string const& digest);
  void digestIs(Extension::InfoKey const& key, std::string const& digest);
  // The Info of a file name that describes `digest`, or null.
  Kiv::Ptr<Extension::Info> find(std::string const& filename,
                                 std::string const& digest) const;

  // Applies the rule for old generations above to every Info.
  void prune();
  // The same, for the Infos of one file name.
  void prune(std::string const& filename);

  static bool isExtensionName(std::string const& name);

 private:
  struct Tracked {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    std::string digest;
    Kiv::U32 generation = 0;
  };

  bool markGone(std::string const& filename, std::string const& why);
  bool unreadable(std::string const& filename, std::string const& why);
  void fill(Extension::Info& info, int fd);
  Kiv::U32 highestGeneration(std::string const& filename) const;
  // The Infos of a file name, through digests_ (which has an entry for
  // every Info the scanner made).
  std::vector<Kiv::Ptr<Extension::Info>> infosOf(
      std::string const& filename) const;
  void startWatch();

  Kiv::Ptr<Extension::Status> status_;
  Wanted wanted_;
  std::string dir_;
  std::string dirError_;
  UniqueFd watch_;
  int wd_ = -1;
  std::map<std::string, Tracked> tracked_;
  std::set<std::string> inDir_;  // names in the directory, readable or not
  std::map<std::pair<std::string, Kiv::U32>, std::string> digests_;
  // Set while scanAll rescans every name: it prunes once at the end.
  bool bulk_ = false;
};

}  // namespace extmgr
