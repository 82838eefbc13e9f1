// Config persisted as JSON in the state directory:
//   {"format": 1, "extensionsDir": "...",
//    "installations": [{"index": 1, "filename": "a.swix", "force": false}]}
#pragma once

#include <string>

#include "ExtensionMgr/model/Model.h"

namespace extmgr {

class ConfigStore {
 public:
  explicit ConfigStore(std::string stateDir);

  std::string const& path() const { return path_; }

  // Fills `config` from the state file; false when there is none yet. A
  // file that does not parse or holds wrong values raises Error naming the
  // file and the fault; the file is not touched.
  bool load(Extension::Config& config) const;
  // Writes the whole Config durably (new file, fsync, rename, fsync dir).
  void save(Extension::Config const& config) const;

  static std::string toJson(Extension::Config const& config);

 private:
  std::string path_;
};

}  // namespace extmgr
