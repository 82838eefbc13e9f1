// Config persisted as JSON in the state directory:
//   {"format": 1, "extensionsDir": "...",
//    "installations": [{"index": 1, "filename": "a.swix", "force": false}]}
#pragma once

#include <exception>
#include <string>

#include "ExtensionMgr/model/Model.h"

namespace extmgr {

// Why `name` cannot be an extension file name (empty when it can): a
// plain name in the extensions directory, as clients must give it. State
// files are held to the same rule, so a damaged or planted one cannot
// name a path elsewhere.
std::string fileNameFault(std::string const& name);

// The JSON library's message without its "[json.exception...] " prefix.
std::string jsonFaultText(std::exception const& e);

// Makes `to` hold what `from` holds, changing only what differs, so
// observers of `to` hear of the differences alone.
void assignConfig(Extension::Config& to, Extension::Config const& from);

class ConfigStore {
 public:
  explicit ConfigStore(std::string stateDir);

  std::string const& path() const { return path_; }

  // Fills `config` from the state file; false when there is none yet. A
  // file that does not parse or holds wrong values raises StateError
  // naming the file and the fault; the file is not touched.
  bool load(Extension::Config& config) const;
  // Writes the whole Config durably (new file, fsync, rename, fsync dir).
  void save(Extension::Config const& config) const;

  static std::string toJson(Extension::Config const& config);

 private:
  std::string path_;
};

}  // namespace extmgr
