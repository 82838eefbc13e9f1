/*
 * Turns zip and RPM streams read through libarchive into checked lists, descriptors and files on
 * disk. readSwix() walks a SWIX once for its manifest and RPM headers, and swixMemberFd() walks it
 * again for one whole member. listPayload() and extractPayload() both pass each cpio entry through
 * describe(), so the path and link rules hold for the listing and the unpacking alike. No state
 * outlives a call, and the readers rewind the descriptor they are given, so calls can follow one
 * another on the same one. Directories below the install root are opened through openBeneath(),
 * and new names are made relative to those descriptors.
 */
#include "agent/Archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

namespace extmgr {
namespace {

// Bounds on what an untrusted archive may make us hold or write.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// Holds for one member: first against its declared size in checkDeclaredSize(), then against the
// bytes that really arrive in copyToMemfd().
constexpr std::uint64_t kMaxMemberBytes = 1ull << 30;
// A scan reads a member's lead, signature and header only, at most this
// much of each and of all members together.
constexpr std::size_t kMaxHeaderBytes = 32u << 20;
// readSwix() starts its budget here and takes off what each member used. After two RPMs with 30
// MiB read from each, 4 MiB are left, and a third that needs more is refused although it is under
// the per-member bound.
constexpr std::size_t kMaxHeadersBytes = 64u << 20;
// Counts SWIX members of every sort, ignored ones included, and payload entries, where
// listPayload() also counts the parent directories it adds itself.
constexpr std::size_t kMaxEntries = 100000;
// Measured on the raw entry name, before empty and "." components are dropped from it.
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxComponent = 255;
// Room for files that add up to a little more than the header says. A declared size of 1000 bytes
// lets them total 1049576 bytes; one byte more is refused.
constexpr std::uint64_t kSizeSlack = 1u << 20;

// Frees the reader on every way out, a thrown Error included. The descriptor behind it stays open
// and remains the caller's.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archiveError(archive* a) {
  // libarchive gives null when it has recorded no message, and a std::string must not be built
  // from null.
  char const* s = archive_error_string(a);
  return s ? s : "unreadable archive";
}

ArchivePtr openZip(int fd, std::string const& label) {
  // The rewind makes the result independent of where an earlier reader stopped: readSwix() and
  // then one swixMemberFd() per member run on the same descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) throwErrno(label, errno);
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
    throw Error(label + ": not a zip archive: " + archiveError(a.get()));
  return a;
}

ArchivePtr openRpmPayload(int fd, std::string const& label) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throwErrno(label, errno);
  ArchivePtr a(archive_read_new());
  // This set holds libarchive's rpm filter, which skips the lead and both headers, besides the
  // decompressors. So `fd` is the whole RPM file, and what comes out is the bare cpio stream.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_cpio(a.get());
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)
    throw Error(label + ": unreadable payload: " + archiveError(a.get()));
  return a;
}

// The next header, or null at the end; Error on a damaged archive.
archive_entry* nextEntry(archive* a, std::string const& label) {
  // The entry belongs to the reader and is reused by the next call, so callers copy what they want
  // to keep before they loop.
  archive_entry* e = nullptr;
  int const rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return nullptr;
  // ARCHIVE_WARN still delivers a usable entry, so it goes on to the callers' own checks.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
    throw Error(label + ": " + archiveError(a));
  return e;
}

std::string entryName(archive_entry* e) {
  char const* n = archive_entry_pathname(e);
  return n ? n : "";
}

// A member whose archive says it is larger than a member may be is refused
// from that figure, before a byte of it is inflated.
void checkDeclaredSize(archive_entry* e, std::string const& name,
                       std::string const& label) {
  // A member without a declared size passes here. copyToMemfd() then counts its bytes, and
  // readRpmPrefix() is held to a bound of its own.
  if (archive_entry_size_is_set(e) &&
      static_cast<std::uint64_t>(archive_entry_size(e)) > kMaxMemberBytes)
    throw Error(label + ": member " + name + " is larger than 1 GiB (" +
                std::to_string(archive_entry_size(e)) + " bytes)");
}

// The header and payload readers take a descriptor, so bytes drawn from the zip are put behind
// one. The file has no place on disk and goes away with its last descriptor.
UniqueFd memoryFile(std::string const& name) {
  UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!fd) throwErrno("cannot create a memory file", errno);
  return fd;
}

// Reads the current entry's data until `out` holds `want` bytes or the
// entry ends.
void readUpTo(archive* a, std::string& out, std::size_t want,
              std::string const& name, std::string const& label) {
  // `want` is a total, not an increment, so calls with growing targets on the same `out` go on
  // where the last one stopped. An entry that ends early leaves `out` shorter than `want` without
  // an error; callers judge by the size.
  while (out.size() < want) {
    std::size_t const old = out.size();
    // The buffer grows at most 64 KiB ahead of the data, so a large `want` taken from a header
    // costs memory only as bytes arrive. The second resize cuts it back to what was read.
    out.resize(std::min(want, old + 65536));
    la_ssize_t const n =
        archive_read_data(a, out.data() + old, out.size() - old);
    if (n < 0) throw Error(label + ": member " + name + ": " + archiveError(a));
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return;
  }
}

std::uint32_t bigEndian32(std::string const& b, std::size_t at) {
  // Read as unsigned, since a byte above 0x7f would otherwise be sign-extended over its
  // neighbours. The caller must have made sure that four bytes exist at `at`.
  auto const* p = reinterpret_cast<unsigned char const*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | p[3];
}

// Bytes of a header structure (signature or main header) starting at `at`,
// padded to 8 for the signature; 0 when `b` does not hold its intro yet or
// it is not one.
std::uint64_t headerStructBytes(std::string const& b, std::size_t at,
                                bool pad) {
  if (b.size() < at + 16) return 0;
  auto const* m = reinterpret_cast<unsigned char const*>(b.data() + at);
  if (m[0] != 0x8e || m[1] != 0xad || m[2] != 0xe8) return 0;
  // With 5 index entries and 100 data bytes the structure takes 16 + 80 + 100 = 196 bytes, and
  // padding makes it 200. The sum is done in 64 bits: in 32 bits large counts would wrap round to
  // a small length and pass the bound.
  std::uint64_t const n =
      16 + std::uint64_t{bigEndian32(b, at + 8)} * 16 + bigEndian32(b, at + 12);
  return pad ? (n + 7) & ~std::uint64_t{7} : n;
}

// The start of the current RPM member, up to the end of its header: what
// reading the header needs. A member that is no RPM gets a short prefix,
// enough for the header reader to say why.
std::string readRpmPrefix(archive* a, std::string const& name,
                          std::string const& label, std::size_t budget) {
  constexpr std::size_t kLead = 96;
  std::size_t const bound = std::min(budget, kMaxHeaderBytes);
  // Turns a wanted length into a read target, or an Error. It runs before each read, so a header
  // that claims too much is refused from its own figures, with none of the excess read.
  auto need = [&](std::uint64_t n) {
    if (n > bound)
      throw Error(label + ": member " + name + ": its header (" +
                  std::to_string(n) +
                  " bytes or more) is larger than a scan reads");
    return static_cast<std::size_t>(n);
  };
  std::string b;
  // Each read goes just far enough to show how long the next part is. With a signature padded to
  // 200 bytes the targets are 112, then 96 + 200 + 16 = 312; a main header of 3816 bytes then
  // gives 96 + 200 + 3816 = 4112. Where an intro is cut short or lacks its magic, the length comes
  // back as 0 and reading stops there.
  readUpTo(a, b, need(kLead + 16), name, label);
  if (std::uint64_t const sig = headerStructBytes(b, kLead, true)) {
    readUpTo(a, b, need(kLead + sig + 16), name, label);
    if (std::uint64_t const hdr = headerStructBytes(b, kLead + sig, false))
      readUpTo(a, b, need(kLead + sig + hdr), name, label);
  }
  return b;
}

// Copies the current entry's data into a new memfd, at most `limit` bytes.
UniqueFd copyToMemfd(archive* a, std::string const& name,
                     std::string const& label) {
  UniqueFd fd = memoryFile(name);
  std::uint64_t total = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) throw Error(label + ": member " + name + ": " + archiveError(a));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested on the real count and before the write, since a declared size can be absent or too
    // low.
    if (total > kMaxMemberBytes)
      throw Error(label + ": member " + name + " is larger than 1 GiB");
    writeAll(fd.get(), std::string_view(buf, static_cast<std::size_t>(n)),
             "memory file");
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string readSmall(archive* a, std::string const& name,
                      std::string const& label) {
  std::string out;
  char buf[4096];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) throw Error(label + ": member " + name + ": " + archiveError(a));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The test follows each append, so the string passes the bound by at most one 4096-byte read
    // before the Error.
    if (out.size() > kMaxManifestBytes)
      throw Error(label + ": " + name + " is larger than 64 KiB");
  }
  return out;
}

bool endsWith(std::string const& s, std::string_view suffix) {
  // The comparison is by exact bytes: readSwix() does not take "a.RPM" for an RPM and passes over
  // it.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  // A carriage return counts as blank at the back, so a manifest with CRLF line ends gives the
  // same values: "a.rpm\r" becomes "a.rpm".
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// A SWIX member name: a plain file name at the top level.
void checkMemberName(std::string const& name, std::string const& label) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == ".." || name.size() > kMaxComponent)
    throw Error(label + ": member '" + name +
                "' is not a plain file name at the top level");
}

}  // namespace

std::string parseSwixManifest(std::string const& text,
                              std::string const& label) {
  std::string primary;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  // With `<=` the last line needs no newline: its eol is text.size(), pos moves one past that and
  // the loop stops. An empty text gives one empty line and ends in the Error about the missing
  // primaryRpm.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string const line =
        trim(std::string_view(text).substr(pos, eol - pos));
    pos = eol + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits the line, so a value may hold more of them.
    auto colon = line.find(':');
    if (colon == std::string::npos)
      throw Error(label + ": " + kSwixManifest + " line " +
                  std::to_string(lineNo) + ": expected 'key: value'");
    std::string const key = trim(std::string_view(line).substr(0, colon));
    std::string const value = trim(std::string_view(line).substr(colon + 1));
    if (key == "primaryRpm") {
      // An empty value leaves `primary` empty and so counts as not given; with no other primaryRpm
      // line it ends in the Error after the loop.
      if (!primary.empty())
        throw Error(label + ": " + kSwixManifest + " names primaryRpm twice");
      primary = value;
    }
    // Other keys are for later versions and are ignored.
  }
  if (primary.empty())
    throw Error(label + ": " + kSwixManifest + " has no primaryRpm line");
  return primary;
}

SwixContents readSwix(int fd, std::string const& label) {
  ArchivePtr a = openZip(fd, label);
  SwixContents out;
  bool haveManifest = false;
  std::set<std::string> seen;
  std::size_t count = 0;
  std::size_t budget = kMaxHeadersBytes;
  while (archive_entry* e = nextEntry(a.get(), label)) {
    if (++count > kMaxEntries) throw Error(label + ": too many members");
    std::string const name = entryName(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      throw Error(label + ": member '" + name +
                  "' is a directory; members sit at the top level");
    }
    bool const isRpm = endsWith(name, ".rpm");
    // Other members are passed over without a look at their data or name; just the count and the
    // directory test above apply to them.
    if (name != kSwixManifest && !isRpm) continue;
    checkMemberName(name, label);
    if (archive_entry_filetype(e) != AE_IFREG)
      throw Error(label + ": member '" + name + "' is not a regular file");
    // A name has to mean one member, since swixMemberFd() later looks members up by name and takes
    // the first match.
    if (!seen.insert(name).second)
      throw Error(label + ": member '" + name + "' appears twice");
    if (name == kSwixManifest) {
      // The primary's name is just noted here, as the manifest may stand before or after the RPM
      // it names. The look-up waits until the whole archive has been walked.
      out.primaryRpm =
          parseSwixManifest(readSmall(a.get(), name, label), label);
      haveManifest = true;
      continue;
    }
    checkDeclaredSize(e, name, label);
    std::string const prefix = readRpmPrefix(a.get(), name, label, budget);
    // Charged with the bytes really read, which are fewer than the header claims when the member
    // ends early.
    budget -= prefix.size();
    UniqueFd mem = memoryFile(name);
    writeAll(mem.get(), prefix, "memory file");
    ::lseek(mem.get(), 0, SEEK_SET);
    // The header reader gets a file that stops at the end of the main header. Whether the payload
    // behind it is whole shows later, in listPayload().
    out.rpms.push_back({name, readRpmHeader(mem.get(), label + ": " + name)});
  }
  if (!haveManifest) throw Error(label + ": no " + kSwixManifest);
  if (!seen.count(out.primaryRpm))
    throw Error(label + ": primary RPM '" + out.primaryRpm +
                "' is not in the archive");
  return out;
}

UniqueFd swixMemberFd(int fd, std::string const& member,
                      std::string const& label) {
  // Each call walks the archive from its first member, so fetching n members means n walks.
  ArchivePtr a = openZip(fd, label);
  while (archive_entry* e = nextEntry(a.get(), label)) {
    if (entryName(e) == member && archive_entry_filetype(e) == AE_IFREG) {
      checkDeclaredSize(e, member, label);
      return copyToMemfd(a.get(), member, label);
    }
  }
  throw Error(label + ": member '" + member + "' not found");
}

std::string normalizeEntryPath(std::string const& name) {
  if (name.size() > kMaxPath) throw Error("entry name too long");
  if (!name.empty() && name[0] == '/')
    throw Error("absolute entry name '" + name + "'");
  std::string out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string_view comp(name.data() + pos, slash - pos);
    pos = slash + 1;
    // Drops what a leading "./", a double slash or a trailing slash leaves behind: "./usr//lib/"
    // gives "usr/lib", and "./" gives the empty string.
    if (comp.empty() || comp == ".") continue;
    // Refused even where it would seem to cancel out, as in "a/../b": if "a" is a link, ".." leads
    // to the parent of the link's target instead.
    if (comp == "..") throw Error("entry name '" + name + "' climbs with '..'");
    if (comp.size() > kMaxComponent)
      throw Error("entry name component too long");
    if (!out.empty()) out += '/';
    out += comp;
  }
  return out;
}

bool symlinkStaysInside(std::string const& path, std::string const& target) {
  if (target.empty() || target[0] == '/') return false;
  // Depth of the link's directory below the root, then walk the target.
  long depth = 0;
  // `path` must be normalised, since each slash counts as one level. "usr/lib/x" starts at depth
  // 2.
  for (char c : path)
    if (c == '/') ++depth;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t slash = target.find('/', pos);
    if (slash == std::string::npos) slash = target.size();
    std::string_view comp(target.data() + pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // Tested at each step, not at the end. From depth 2, "../../etc/y" goes 1, 0, 1, 2 and
      // passes, while "../../../usr/lib" reaches -1 and fails, although its later names would
      // bring the depth up again.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

PayloadEntry describe(archive_entry* e, std::string const& label) {
  std::string const raw = entryName(e);
  PayloadEntry p;
  try {
    // The path rules know nothing of the archive, so their message is thrown again with the label
    // in front.
    p.path = normalizeEntryPath(raw);
  } catch (Error const& err) {
    throw Error(label + ": refused: " + err.what());
  }
  // Looked at before the file type, because a hard link can otherwise pass for a regular file.
  if (archive_entry_hardlink(e))
    throw Error(label + ": refused: hard link '" + raw + "' is not supported");
  p.mode = archive_entry_perm(e) & 0777;  // no set-id bits from outside
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      p.kind = PayloadEntry::file;
      // Directories and links keep size 0, so they add nothing to the total in listPayload().
      p.size = static_cast<std::uint64_t>(archive_entry_size(e));
      break;
    case AE_IFDIR:
      p.kind = PayloadEntry::dir;
      break;
    case AE_IFLNK: {
      p.kind = PayloadEntry::symlink;
      char const* t = archive_entry_symlink(e);
      p.target = t ? t : "";
      if (!symlinkStaysInside(p.path, p.target))
        throw Error(label + ": refused: symlink '" + raw + "' -> '" + p.target +
                    "' leaves the install root");
      break;
    }
    default:
      throw Error(label + ": refused: '" + raw +
                  "' is neither file, directory nor symlink");
  }
  return p;
}

}  // namespace

namespace {

// Reads a file entry's data to its end: it must be exactly as long as its
// header says, and readable throughout.
void checkData(archive* a, PayloadEntry const& p, std::string const& label) {
  std::uint64_t got = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t const n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) throw Error(label + ": '" + p.path + "': " + archiveError(a));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    // An entry that runs over is given up at once; the count in the message is then how far the
    // reading had come.
    if (got > p.size) break;
  }
  if (got != p.size)
    throw Error(label + ": '" + p.path + "' holds " + std::to_string(got) +
                " bytes, not the " + std::to_string(p.size) +
                " its header says");
}

}  // namespace

std::vector<PayloadEntry> listPayload(int fd, std::string const& label,
                                      std::uint64_t declaredSize) {
  ArchivePtr a = openRpmPayload(fd, label);
  std::vector<PayloadEntry> out;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  while (archive_entry* e = nextEntry(a.get(), label)) {
    if (out.size() >= kMaxEntries) throw Error(label + ": too many entries");
    PayloadEntry p = describe(e, label);
    if (p.path.empty()) continue;
    // Parents the archive does not list are made on the way.
    for (std::size_t slash = p.path.find('/'); slash != std::string::npos;
         slash = p.path.find('/', slash + 1)) {
      // "usr/share/doc/x" with nothing listed before it adds "usr", "usr/share" and
      // "usr/share/doc", then the file. A parent thus stands before what it holds, and
      // Installer::removeEntries() relies on that order when it goes backwards.
      std::string const parent = p.path.substr(0, slash);
      if (!seen.insert(parent).second) continue;
      PayloadEntry d;
      d.path = parent;
      d.kind = PayloadEntry::dir;
      d.mode = 0755;
      out.push_back(std::move(d));
    }
    if (!seen.insert(p.path).second) {
      // The first record of a directory stays. If it was added as the parent of an earlier entry,
      // it keeps mode 0755 whatever the archive says later.
      if (p.kind == PayloadEntry::dir) continue;
      throw Error(label + ": refused: '" + p.path + "' appears twice");
    }
    // Adds up declared sizes before the data is read, so the entry that breaks the bound is
    // refused without being unpacked.
    total += p.size;
    if (total > declaredSize + kSizeSlack)
      throw Error(label + ": refused: payload larger than the header declares");
    if (p.kind == PayloadEntry::file) checkData(a.get(), p, label);
    out.push_back(std::move(p));
  }
  return out;
}

int openBeneath(int rootFd, std::string const& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2() fails with EINVAL when a mode comes without a flag that creates, so a caller's mode
  // is dropped unless O_CREAT is set.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Ordinary links are followed while each step stays below `rootFd`; one that leads out fails
  // with EXDEV. An empty path becomes "." and means the root, so the parent from splitParent() can
  // be passed as it is.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd,
                                    path.empty() ? "." : path.c_str(), &how,
                                    sizeof how));
}

namespace {

std::pair<std::string, std::string> splitParent(std::string const& path) {
  // "usr/lib/x" gives {"usr/lib", "x"}, and "x" gives {"", "x"}.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

UniqueFd openDirBeneath(int rootFd, std::string const& dir,
                        std::string const& label) {
  // O_PATH is enough here: the descriptor is a base for the *at() calls and is not itself read.
  UniqueFd fd(openBeneath(rootFd, dir, O_PATH | O_DIRECTORY));
  if (!fd) throwErrno(label + ": cannot open directory '" + dir + "'", errno);
  return fd;
}

void ensureParents(int rootFd, std::string const& parent,
                   std::string const& label,
                   std::function<void(PayloadEntry const&)> const& before,
                   std::function<void(PayloadEntry const&)> const& created) {
  if (parent.empty()) return;
  std::size_t slash = 0;
  // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c". On the last turn find() gives npos, so
  // substr() takes the whole string and the loop ends.
  while (slash != std::string::npos) {
    slash = parent.find('/', slash + 1);
    std::string const prefix = parent.substr(0, slash);
    UniqueFd fd(openBeneath(rootFd, prefix, O_PATH | O_DIRECTORY));
    if (fd) continue;
    // Just a missing directory is made. A file in its place or a link that leads out of the root
    // ends the unpacking.
    if (errno != ENOENT)
      throwErrno(label + ": cannot open directory '" + prefix + "'", errno);
    auto const [up, leaf] = splitParent(prefix);
    // The turn before found or made this parent, and for the first prefix it is the root.
    UniqueFd upFd = openDirBeneath(rootFd, up, label);
    PayloadEntry d;
    d.path = prefix;
    d.kind = PayloadEntry::dir;
    d.mode = 0755;
    // Directories made on the way are reported like listed entries, so the caller can undo them
    // too.
    before(d);
    if (::mkdirat(upFd.get(), leaf.c_str(), 0755) != 0)
      throwErrno(label + ": cannot create directory '" + prefix + "'", errno);
    created(d);
  }
}

}  // namespace

void extractPayload(int fd, int rootFd, std::string const& label,
                    std::function<void(PayloadEntry const&)> const& before,
                    std::function<void(PayloadEntry const&)> const& created) {
  ArchivePtr a = openRpmPayload(fd, label);
  std::size_t count = 0;
  while (archive_entry* e = nextEntry(a.get(), label)) {
    if (++count > kMaxEntries) throw Error(label + ": too many entries");
    // The stream is read afresh, not taken from an earlier listing, so the entry has to pass the
    // checks again before anything is written for it.
    PayloadEntry const p = describe(e, label);
    if (p.path.empty()) continue;
    auto const [parent, leaf] = splitParent(p.path);
    ensureParents(rootFd, parent, label, before, created);
    // Opened anew for each entry, so the parent is resolved beneath the root as the tree stands
    // now, links unpacked a moment ago included.
    UniqueFd dir = openDirBeneath(rootFd, parent, label);
    before(p);
    switch (p.kind) {
      case PayloadEntry::dir: {
        // The owner's rights are added because later entries may have to go inside: a listed mode
        // of 0555 is created as 0755.
        if (::mkdirat(dir.get(), leaf.c_str(), p.mode | 0700) == 0) {
          created(p);
        } else if (errno == EEXIST) {
          struct stat st {};
          if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                  0 ||
              !S_ISDIR(st.st_mode))
            throw Error(label + ": '" + p.path +
                        "' exists and is no directory");
        } else {
          throwErrno(label + ": cannot create directory '" + p.path + "'",
                     errno);
        }
        break;
      }
      case PayloadEntry::symlink:
        if (::symlinkat(p.target.c_str(), dir.get(), leaf.c_str()) != 0)
          throwErrno(label + ": cannot create symlink '" + p.path + "'", errno);
        created(p);
        break;
      case PayloadEntry::file: {
        // O_EXCL fails on a name that exists, even a dangling link, so the data goes into a file
        // made by this very call.
        UniqueFd out(::openat(
            dir.get(), leaf.c_str(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, p.mode));
        if (!out) throwErrno(label + ": cannot create '" + p.path + "'", errno);
        // Reported while the file is still empty. If a later read or write fails, the caller
        // already has it on its list of things to remove.
        created(p);
        std::uint64_t written = 0;
        char buf[65536];
        for (;;) {
          la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
          if (n < 0) throw Error(label + ": " + archiveError(a.get()));
          if (n == 0) break;
          written += static_cast<std::uint64_t>(n);
          // Data that runs over is stopped before it is written. Data that falls short is caught
          // by checkData(), which the installer has run on the same payload while staging.
          if (written > p.size)
            throw Error(label + ": '" + p.path + "' longer than its header");
          writeAll(out.get(),
                   std::string_view(buf, static_cast<std::size_t>(n)), p.path);
        }
        // openat() reduces the mode by the process umask; fchmod() sets it in full.
        if (::fchmod(out.get(), p.mode) != 0)
          throwErrno(label + ": cannot set mode of '" + p.path + "'", errno);
        syncFd(out.get(), label + ": '" + p.path + "'");
        break;
      }
    }
  }
}

}  // namespace extmgr
