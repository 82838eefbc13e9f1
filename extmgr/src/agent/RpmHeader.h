// Reading the header of an RPM package with librpm.
#pragma once

#include <cstdint>
#include <string>

namespace extmgr {

struct RpmFields {
  std::string packageName;
  std::string version;
  std::string release;
  std::string arch;
  std::string vendor;
  std::string summary;
  std::string description;
  std::string url;
  std::string license;
  std::uint64_t installedSize = 0;
};

// Reads the package header at the current offset of `fd` (the descriptor
// stays open and its offset moves past the header). Signatures and digests
// are not checked: the agent reports what a file says, it does not trust
// it. A file that is not a readable package raises Error with librpm's
// reason, prefixed by `label`.
RpmFields readRpmHeader(int fd, std::string const& label);

}  // namespace extmgr
