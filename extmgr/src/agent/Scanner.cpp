/*
 * Keeps the Status in step with the package files of one directory. inotify events pass through
 * handleEvents to rescan, or after a loss of events to scanAll, which lists the directory and
 * rescans each extension name. rescan compares stat data, then the content digest, picks or
 * creates the Info for that content, and has fill load the package headers into it. Three tables
 * carry the state: tracked_ for the content last read under a name, inDir_ for names found there,
 * and digests_, through which the Infos of a name are found. prune then deletes the generations
 * that no longer count.
 */
#include "agent/Scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "Kiv/ScopeExit.h"
#include "agent/Archive.h"
#include "agent/RpmHeader.h"
#include "common/Text.h"

namespace extmgr {

using Extension::Info;
using Extension::InfoKey;

namespace {

// The comparison is strict, so a name that consists of the suffix alone does not match.
bool endsWith(std::string const& s, std::string_view suffix) {
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Joins both parts into one number so that rescan can compare times with a single test: 2 s and 5
// ns give 2000000005.
long long ns(timespec const& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

Kiv::String8 s8(std::string const& s) { return Kiv::String8(s); }

std::string fileKind(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a fifo";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "not a file";
}

// A regular file that was just created with one link is being written:
// its close-after-write follows. Anything else that appears (a hard or
// symbolic link, a fifo, a directory) has no other event to wait for.
bool awaitsWrite(std::string const& path) {
  // lstat judges a symbolic link as itself, not as its target. A path that has vanished gives
  // false, so handleEvents rescans it at once and the removal is recorded.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

// A string tag the header lacks arrives from readRpmHeader as an empty string, so updating an
// existing member also overwrites a value its new header no longer has.
void fillRpm(Extension::Rpm& r, RpmFields const& f) {
  r.packageNameIs(s8(f.packageName));
  r.versionIs(s8(f.version));
  r.releaseIs(s8(f.release));
  r.vendorIs(s8(f.vendor));
  r.summaryIs(s8(f.summary));
  r.descriptionIs(s8(f.description));
  r.urlIs(s8(f.url));
  r.licenseIs(s8(f.license));
  r.installedSizeIs(f.installedSize);
}

}  // namespace

Scanner::Scanner(Kiv::Ptr<Extension::Status> status, Wanted wanted)
    : status_(std::move(status)), wanted_(std::move(wanted)) {}

Scanner::~Scanner() = default;

// A leading dot excludes hidden names such as ".a.rpm", which copy tools often use for a file
// still in transfer. An empty name is harmless: name[0] is then the terminating NUL, and no suffix
// matches.
bool Scanner::isExtensionName(std::string const& name) {
  return name[0] != '.' && (endsWith(name, ".rpm") || endsWith(name, ".swix"));
}

// The watch starts before the scan, so a file that appears while the directory is being read still
// leaves an event. Names tracked from a former directory are not cleared here; scanAll marks those
// absent that the new one lacks.
void Scanner::dirIs(std::string const& dir,
                    std::function<void()> const& beforeScan) {
  dir_ = dir;
  startWatch();
  if (beforeScan) beforeScan();
  scanAll();
}

void Scanner::startWatch() {
  // One inotify descriptor for the scanner's life, so an event loop that
  // registered it keeps working when the directory changes.
  if (!watch_) watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch_) {
    dirError_ = "cannot watch " + dir_ + ": " + errnoText(errno);
    return;
  }
  // Events of the old watch may still be queued; handleEvents drops them because their wd no
  // longer equals wd_. After IN_IGNORED wd_ is already -1 and there is nothing to remove.
  if (wd_ >= 0) ::inotify_rm_watch(watch_.get(), wd_);
  // Close-after-write and moves in cover finished copies and atomic
  // replacement; creation covers what appears without a write (hard and
  // symbolic links, fifos, directories); deletes and moves out cover
  // removal.
  wd_ = ::inotify_add_watch(watch_.get(), dir_.c_str(),
                            IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd_ < 0) dirError_ = "cannot watch " + dir_ + ": " + errnoText(errno);
}

// If the directory cannot be opened, seen stays empty, so every tracked name is marked gone and
// inDir_ is emptied.
void Scanner::scanAll() {
  std::set<std::string> seen;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    dirError_ = "cannot read " + dir_ + ": " + errnoText(errno);
  } else {
    // Without a watch the message from startWatch must survive, even though reading the directory
    // worked.
    if (wd_ >= 0) dirError_.clear();
    while (dirent* e = ::readdir(d)) {
      std::string const name = e->d_name;
      if (isExtensionName(name)) seen.insert(name);
    }
    ::closedir(d);
  }
  {
    // One prune at the end instead of one per file.
    bulk_ = true;
    // The guard resets bulk_ even when a rescan throws; left set, it would turn every later prune
    // into a no-op.
    Kiv::ScopeExit unbulk([this] { bulk_ = false; });
    for (auto const& name : seen) rescan(name);
  }
  // Names are collected first because markGone erases from tracked_, which would invalidate the
  // iterator of this loop.
  std::vector<std::string> gone;
  for (auto const& [name, t] : tracked_)
    if (!seen.count(name)) gone.push_back(name);
  for (auto const& name : gone) markGone(name, "not in " + dir_);
  for (auto it = inDir_.begin(); it != inDir_.end();)
    it = seen.count(*it) ? std::next(it) : inDir_.erase(it);
  prune();
}

std::vector<Kiv::Ptr<Info>> Scanner::infosOf(
    std::string const& filename) const {
  // Every Info this scanner made has its digest entry, keyed by file name
  // and generation: a range of the map, not a walk over every Info.
  std::vector<Kiv::Ptr<Info>> v;
  // Generation 0 sorts before or at every entry of this name, so the range starts with its lowest
  // generation.
  for (auto it = digests_.lower_bound({filename, 0});
       it != digests_.end() && it->first.first == filename; ++it)
    if (Kiv::Ptr<Info> i =
            status_->info(InfoKey(s8(filename), it->first.second)))
      v.push_back(i);
  return v;
}

// Gives 0 for a name with no Info and no tracked entry, so its first generation is 1.
Kiv::U32 Scanner::highestGeneration(std::string const& filename) const {
  Kiv::U32 g = 0;
  for (auto const& i : infosOf(filename)) g = std::max(g, i->generation());
  auto t = tracked_.find(filename);
  if (t != tracked_.end() && t->second.generation > g) g = t->second.generation;
  return g;
}

// A present Info wins over a higher generation. If content goes from A (1) to B (2) and back to A
// while 1 still exists, 1 is present again and is returned, although 2 is higher.
Kiv::Ptr<Info> Scanner::latest(std::string const& filename) const {
  Kiv::Ptr<Info> best;
  for (auto const& i : infosOf(filename)) {
    if (i->presence() == Info::present) return i;
    if (!best || i->generation() > best->generation()) best = i;
  }
  return best;
}

std::string Scanner::digest(InfoKey const& key) const {
  auto it = digests_.find({key.filename().stdString(), key.generation()});
  return it == digests_.end() ? std::string() : it->second;
}

void Scanner::digestIs(InfoKey const& key, std::string const& digest) {
  digests_[{key.filename().stdString(), key.generation()}] = digest;
}

Kiv::Ptr<Info> Scanner::find(std::string const& filename,
                             std::string const& digest) const {
  for (auto const& i : infosOf(filename))
    if (this->digest(i->key()) == digest) return i;
  return {};
}

// Tries an exact digest match first. An empty digest means the content is unknown, so any existing
// generation will do; a digest that is not empty and not known always makes a new one.
Kiv::Ptr<Info> Scanner::infoFor(std::string const& filename,
                                std::string const& digest) {
  if (Kiv::Ptr<Info> i = find(filename, digest)) return i;
  Kiv::Ptr<Info> latestInfo = latest(filename);
  if (digest.empty() && latestInfo) return latestInfo;
  Kiv::Ptr<Info> info =
      status_->infoIs(InfoKey(s8(filename), highestGeneration(filename) + 1));
  info->filepathIs(s8(dir_ + "/" + filename));
  info->formatIs(endsWith(filename, ".swix") ? Info::formatSwix
                                             : Info::formatRpm);
  // Without this entry infosOf could not find the new Info, and neither could latest, find or
  // prune.
  digestIs(info->key(), digest);
  return info;
}

// Dropping the tracked entry makes the next rescan of this name hash the file again, even if its
// stat data are the same as before.
bool Scanner::markGone(std::string const& filename, std::string const& why) {
  tracked_.erase(filename);
  bool changed = false;
  for (auto const& i : infosOf(filename)) {
    if (i->presence() != Info::present) continue;
    i->presenceIs(Info::absent);
    i->presenceDetailIs(s8(why));
    changed = true;
  }
  return changed;
}

// The name counts as in the directory, so prune keeps its top generation to show the reason. With
// no Info yet, infoFor makes generation 1 with an empty digest; the first content that can be read
// matches no digest and becomes generation 2.
bool Scanner::unreadable(std::string const& filename, std::string const& why) {
  inDir_.insert(filename);
  bool changed = markGone(filename, why);
  Kiv::Ptr<Info> info = latest(filename);
  if (!info) {
    info = infoFor(filename, "");
    changed = true;
  }
  // markGone touches only present Infos. One that was already absent gets its new reason here, and
  // an unchanged reason does not count as a change.
  if (info->presence() != Info::present &&
      info->presenceDetail().view() != why) {
    info->presenceDetailIs(s8(why));
    changed = true;
  }
  prune(filename);
  return changed;
}

bool Scanner::rescan(std::string const& filename) {
  std::string const path = dir_ + "/" + filename;
  struct stat st {};
  // Looked at before it is opened: opening a device or a fifo can block or
  // act on its own.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved because the lstat below may overwrite errno.
    int const err = errno;
    struct stat link {};
    // ENOENT alone is ambiguous: if lstat finds something, the name is a dangling link and is
    // reported as unreadable; if not, the name is gone.
    if (err == ENOENT && ::lstat(path.c_str(), &link) != 0) {
      inDir_.erase(filename);
      bool c = markGone(filename, "removed from " + dir_);
      prune(filename);
      return c;
    }
    return unreadable(filename, err == ENOENT
                                    ? "unreadable: a symbolic link to nothing"
                                    : "unreadable: " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode))
    return unreadable(filename, "unreadable: not a regular file (" +
                                    fileKind(st.st_mode) + ")");
  // O_NONBLOCK: what was swapped in since the stat must not stall the agent.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unreadable(filename, "unreadable: " + errnoText(errno));
  // The name may point to another file by now, so the type is checked again on the descriptor, and
  // the stat data stored below belong to the file that is hashed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return unreadable(filename, "unreadable: not a regular file (" +
                                    fileKind(st.st_mode) + ")");
  inDir_.insert(filename);
  auto found = tracked_.find(filename);
  Tracked now;
  now.dev = st.st_dev;
  now.ino = st.st_ino;
  now.size = st.st_size;
  now.mtimeNs = ns(st.st_mtim);
  now.ctimeNs = ns(st.st_ctim);
  if (found != tracked_.end()) {
    Tracked const& was = found->second;
    if (was.dev == now.dev && was.ino == now.ino && was.size == now.size &&
        was.mtimeNs == now.mtimeNs && was.ctimeNs == now.ctimeNs)
      return false;
  }
  try {
    now.digest = sha256Fd(fd.get());
  } catch (Error const& e) {
    return unreadable(filename, "unreadable: " + oneLine(e.what()));
  }
  // Same content with new stat data, as after a touch: the new data are stored so that the next
  // look ends at the comparison above without hashing.
  if (found != tracked_.end() && found->second.digest == now.digest) {
    now.generation = found->second.generation;
    found->second = now;
    return false;
  }

  // New content. Content seen before (installed before a restart, say)
  // keeps its Info; otherwise the next generation.
  Kiv::Ptr<Info> info;
  for (auto const& i : infosOf(filename))
    if (digest(i->key()) == now.digest) info = i;
  if (!info)
    info =
        status_->infoIs(InfoKey(s8(filename), highestGeneration(filename) + 1));
  now.generation = info->generation();
  // Must precede the loop below and fill's use of the Info by others: infosOf sees only
  // generations with a digest entry.
  digestIs(info->key(), now.digest);
  tracked_[filename] = now;

  for (auto const& i : infosOf(filename)) {
    if (i.ptr() == info.ptr()) continue;
    if (i->presence() == Info::present) {
      i->presenceIs(Info::absent);
      i->presenceDetailIs(
          s8("replaced by generation " + std::to_string(info->generation())));
    }
  }
  fill(*info, fd.get());
  prune(filename);
  return true;
}

// Both outcomes end in the Info, not in an exception, when the package raises Error. rescan has
// already tracked the file by then, so a broken package is not parsed again until its stat data
// change. An .rpm is rewound first because readRpmHeader starts at the current offset.
void Scanner::fill(Info& info, int fd) {
  std::string const path = dir_ + "/" + info.filename().stdString();
  info.filepathIs(s8(path));
  bool const swix = endsWith(info.filename().stdString(), ".swix");
  info.formatIs(swix ? Info::formatSwix : Info::formatRpm);
  try {
    std::vector<std::pair<std::string, RpmFields>> rpms;
    std::string primary;
    if (swix) {
      SwixContents c = readSwix(fd, path);
      primary = c.primaryRpm;
      for (auto& m : c.rpms) rpms.emplace_back(m.filename, std::move(m.fields));
    } else {
      ::lseek(fd, 0, SEEK_SET);
      primary = info.filename().stdString();
      rpms.emplace_back(primary, readRpmHeader(fd, path));
    }
    // Members that are no longer in the file go; the rest are updated in
    // place so observers see only what changed.
    std::set<std::string> keep;
    for (auto const& [name, f] : rpms) keep.insert(name);
    std::vector<Kiv::Name> drop;
    for (auto it = info.rpmIter(); it; ++it)
      if (!keep.count(it->filename().stdString()))
        drop.push_back(it->filename());
    for (auto const& n : drop) info.rpmDel(n);
    for (auto const& [name, f] : rpms) fillRpm(*info.rpmIs(Kiv::Name(name)), f);
    info.primaryRpmIs(s8(primary));
    info.presenceDetailIs(Kiv::String8());
    // Set last, so an Info that turns present already has its members and primary name.
    info.presenceIs(Info::present);
  } catch (Error const& e) {
    info.rpmDelAll();
    info.primaryRpmIs(Kiv::String8());
    info.presenceIs(Info::absent);
    info.presenceDetailIs(s8("unreadable: " + oneLine(e.what())));
  }
}

// Names are copied out first because pruning one name erases entries from digests_.
void Scanner::prune() {
  std::set<std::string> names;
  for (auto const& [key, d] : digests_) names.insert(key.first);
  for (auto const& n : names) prune(n);
}

// With generation 1 installed and 2 present, both stay. Once 1 is notInstalled it is below top and
// goes. The top one, when absent and notInstalled, stays only while the name is in the directory
// or wanted.
void Scanner::prune(std::string const& filename) {
  if (bulk_) return;
  std::vector<Kiv::Ptr<Info>> const infos = infosOf(filename);
  Kiv::U32 top = 0;
  for (auto const& i : infos) top = std::max(top, i->generation());
  bool const kept = inDir_.count(filename) || (wanted_ && wanted_(filename));
  for (auto const& i : infos) {
    if (i->presence() == Info::present || i->status() != Info::notInstalled)
      continue;
    if (i->generation() == top && kept) continue;
    InfoKey const k = i->key();
    status_->infoDel(k);
    digests_.erase({filename, k.generation()});
  }
}

// Drains the descriptor before acting, so several events for one name cost one rescan.
bool Scanner::handleEvents() {
  if (!watch_) return false;
  std::set<std::string> names;
  std::set<std::string> createdOnly;  // no event but IN_CREATE yet
  bool full = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(watch_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: drained
    }
    if (n == 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // Tested before the wd comparison, since an overflow event carries wd -1 and would be
      // skipped there.
      if (ev->mask & IN_Q_OVERFLOW) full = true;
      if (ev->wd != wd_) continue;  // a directory watched before
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        full = true;
        if (ev->mask & IN_IGNORED) wd_ = -1;
      }
      if (ev->len == 0) continue;
      std::string const name = ev->name;  // NUL-padded by the kernel
      if (!isExtensionName(name)) continue;
      bool const fresh = names.insert(name).second;
      // The mask must be exactly IN_CREATE: a new directory also carries IN_ISDIR and is rescanned
      // at once. A create that follows another event for the same name, such as a delete, is not
      // fresh and does not wait either.
      if (ev->mask == IN_CREATE && fresh)
        createdOnly.insert(name);
      else if (ev->mask != IN_CREATE)
        createdOnly.erase(name);
    }
  }
  if (full) {
    // The directory itself went away or events were lost: start over.
    startWatch();
    scanAll();
    return true;
  }
  bool changed = false;
  for (auto const& name : names) {
    if (createdOnly.count(name) && awaitsWrite(dir_ + "/" + name)) continue;
    // rescan stands on the left so that it runs for each name even after changed is true.
    changed = rescan(name) || changed;
  }
  return changed;
}

}  // namespace extmgr
