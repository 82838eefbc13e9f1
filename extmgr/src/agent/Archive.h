// Untrusted archives: the contents of a SWIX (a zip of RPM files and a
// manifest) and the payload of an RPM (a compressed cpio archive), read
// with libarchive and unpacked only inside an install root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/RpmHeader.h"
#include "common/Sys.h"

namespace extmgr {

// ---- SWIX

inline constexpr char const* kSwixManifest = "manifest.txt";

struct SwixMember {
  std::string filename;  // the member's name in the archive
  RpmFields fields;
};

struct SwixContents {
  std::string primaryRpm;
  std::vector<SwixMember> rpms;  // in archive order
};

// Reads the manifest and every RPM header of the SWIX open on `fd`: of each
// member only its start, up to the end of its header, and nothing of a
// member whose declared size is over the bound. Any fault raises Error
// naming `label`.
SwixContents readSwix(int fd, std::string const& label);

// A sealed in-memory copy of one member, positioned at its start.
UniqueFd swixMemberFd(int fd, std::string const& member,
                      std::string const& label);

// Parses manifest text; the primary RPM's name or Error.
std::string parseSwixManifest(std::string const& text,
                              std::string const& label);

// ---- RPM payloads

struct PayloadEntry {
  enum Kind { file, dir, symlink };
  std::string path;  // relative to the install root, normalised
  Kind kind = file;
  std::string target;  // symlinks
  mode_t mode = 0;
  std::uint64_t size = 0;
};

// An archive entry name made relative and clean ("./a//b" -> "a/b"), or
// Error when it is absolute, climbs with "..", or is too long. Empty for
// the root itself.
std::string normalizeEntryPath(std::string const& name);

// True when a symlink at `path` with `target` resolves inside the root
// without following other links: not absolute, never above the root.
bool symlinkStaysInside(std::string const& path, std::string const& target);

// Lists and checks the payload of the RPM open on `fd` (read from its
// start), every byte of it: a damaged or truncated payload fails here.
// Refuses unsafe names and links, hard links, device files and a payload
// larger than `declaredSize` allows.
std::vector<PayloadEntry> listPayload(int fd, std::string const& label,
                                      std::uint64_t declaredSize);

// Unpacks the payload of the RPM on `fd` below `rootFd`. Every path is
// resolved beneath the root, never through a link out of it; existing
// files are never overwritten. `before(entry)` runs before an entry is
// written; `created(entry)` after it exists (for directories only when
// this call made them).
void extractPayload(int fd, int rootFd, std::string const& label,
                    std::function<void(PayloadEntry const&)> const& before,
                    std::function<void(PayloadEntry const&)> const& created);

// Opens `path` beneath `rootFd` (openat2 RESOLVE_BENEATH); -1 with errno.
int openBeneath(int rootFd, std::string const& path, int flags,
                mode_t mode = 0);

}  // namespace extmgr
