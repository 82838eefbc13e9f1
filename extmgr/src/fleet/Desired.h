// A desired Config as operators write it into the desired bucket:
//
//   {"extensionsDir": "/mnt/flash/.extensions",        (optional)
//    "installation": [{"index": 1, "filename": "tools.swix", "force": false}]}
//
// the shape `extmgr show config --json` prints, without "name". Parsing is
// strict: an unknown member, a wrong type, a repeated index or file name,
// a file name that is a path, or a value over 64 KiB is refused with the
// reason, and nothing of it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExtensionMgr/model/Model.h"

namespace extmgr::fleet {

struct DesiredInstall {
  std::string filename;
  std::uint32_t index = 0;
  bool force = false;
  bool operator==(DesiredInstall const&) const = default;
};

struct Desired {
  std::vector<DesiredInstall> installations;  // by index
  std::optional<std::string> extensionsDir;
  bool operator==(Desired const&) const = default;
};

// Error with the reason when `text` is not a valid desired Config.
Desired parseDesired(std::string_view text);
std::string toText(Desired const& d);
Desired desiredOf(Extension::Config const& c);

// Why the device cannot take `d` ("no file x.rpm in the extensions
// directory"), or empty. Files are checked only while the directory stays.
std::string impossible(Desired const& d, Extension::Config const& c,
                       Extension::Status const& s);

// Makes `c` equal to `d`; true when anything changed.
bool enforce(Desired const& d, Extension::Config& c);

// Adds `file` (after the last index unless it is named already) or sets
// its force; removes every installation of `file`.
void wantInstalled(Desired& d, std::string const& file, bool force);
void wantRemoved(Desired& d, std::string const& file);

}  // namespace extmgr::fleet
