// Installing and uninstalling extension files into an install root, with
// a record of what each install wrote and a journal that makes an
// interrupted install or uninstall recoverable.
//
// State directory layout (file names are the SHA-256 of the extension file
// name, so any name maps to one safe path):
//   installed/<id>.json  what an installed extension wrote, in order
//   journal/<id>.json    intent of an install or uninstall in progress
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/Archive.h"
#include "common/Sys.h"

namespace extmgr {

struct PackageRecord {
  std::string rpmFile;  // member name (or the .rpm file's own name)
  RpmFields fields;
};

struct InstallRecord {
  std::string filename;  // extension file name
  std::string digest;    // content that was installed
  bool forced = false;   // installed over a refusing check
  bool external = false;
  std::vector<PackageRecord> packages;
  std::vector<PayloadEntry> entries;  // created by us, in creation order
};

// What to install: an extension file as the scanner saw it.
struct InstallRequest {
  std::string filename;
  std::string path;
  std::string digest;
  bool swix = false;
  bool forced = false;
};

// An install checked in full, payload and all, before anything is written
// or removed: what commit() then does cannot fail on the package's
// content, only on the root or the disk.
struct StagedInstall {
  InstallRequest req;
  InstallRecord record;               // packages; entries come at commit
  std::vector<PayloadEntry> planned;  // what it will create, for the journal
  std::vector<UniqueFd> payloads;     // one per package, in install order
};

class Installer {
 public:
  // `command` empty: the built-in installer unpacks payloads itself.
  // Otherwise `command` is run, without a shell, as
  //   command install <extension file> <install root>
  //   command uninstall <extension file name> <install root>
  // and must exit 0; its first line of stderr explains a failure.
  Installer(std::string stateDir, std::string installRoot,
            std::string command = {},
            std::chrono::seconds commandTimeout = std::chrono::seconds(300));

  // Loads the records and finishes or rolls back what the journal holds.
  // Returns one line per journal entry it acted on.
  std::vector<std::string> start();

  std::map<std::string, InstallRecord> const& records() const {
    return records_;
  }
  InstallRecord const* record(std::string const& filename) const;

  // Reads and checks everything `req` would install, writing nothing.
  // Paths that the file's current record owns count as free: they go when
  // the old generation is uninstalled, before commit(). Raises Error.
  StagedInstall stage(InstallRequest const& req) const;
  // Installs what stage() checked, or raises Error after undoing
  // everything it wrote. The file must have no record.
  InstallRecord const& commit(StagedInstall staged);
  // stage() and commit().
  InstallRecord const& install(InstallRequest const& req);
  // Removes what the record lists; raises Error if that fails.
  void uninstall(std::string const& filename);

  std::string const& root() const { return root_; }

 private:
  std::string idPath(std::string const& sub, std::string const& filename) const;
  void writeJournal(std::string const& filename, std::string const& json);
  void dropJournal(std::string const& filename);
  void saveRecord(InstallRecord const& r);
  void removeEntries(std::vector<PayloadEntry> const& entries);
  void loadRecords();
  std::string recover(std::string const& journalPath);
  std::vector<PayloadEntry> plan(StagedInstall const& s) const;
  void syncCreated(std::vector<PayloadEntry> const& entries) const;
  InstallRecord commitBuiltin(StagedInstall& s);
  InstallRecord commitExternal(StagedInstall& s);
  std::vector<PackageRecord> readPackages(InstallRequest const& req,
                                          std::vector<UniqueFd>* fds) const;
  void runCommand(std::vector<std::string> const& args) const;

  std::string stateDir_;
  std::string root_;
  std::string command_;
  std::chrono::seconds timeout_;
  UniqueFd rootFd_;
  std::map<std::string, InstallRecord> records_;
};

// JSON forms of the records, shared with the journal. A record that does
// not parse or holds what no install writes (a name that is a path, an
// entry outside the root) raises StateError naming `label`.
std::string recordToJson(InstallRecord const& r);
InstallRecord recordFromJson(std::string const& text, std::string const& label);

}  // namespace extmgr
