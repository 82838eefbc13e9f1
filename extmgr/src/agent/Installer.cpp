/*
 * Installs and removes packages below an install root, with a journal that lets start() settle an
 * operation that was cut off. start() has to come first: it opens rootFd_, fills records_ from the
 * "installed" directory and works off the "journal" directory. An install runs through stage(),
 * which checks the packages and writes nothing to the root, then commit(), which journals, unpacks
 * or calls the external command, saves the record and drops the journal. uninstall() journals too,
 * and deletes the record once the files are gone. records_ mirrors the record files and is updated
 * after them.
 */
#include "agent/Installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/ConfigStore.h"
#include "common/Text.h"

// POSIX leaves this declaration to the program. runCommand() passes it on, so the installer
// inherits the agent's environment.
extern char** environ;

namespace extmgr {

using nlohmann::json;

namespace {

// These words are the on-disk form of the kind. kindFrom() must know each of them, or records
// already written can no longer be read.
char const* kindName(PayloadEntry::Kind k) {
  switch (k) {
    case PayloadEntry::file:
      return "file";
    case PayloadEntry::dir:
      return "dir";
    case PayloadEntry::symlink:
      return "symlink";
  }
  return "file";
}

PayloadEntry::Kind kindFrom(std::string const& s, std::string const& label) {
  if (s == "file") return PayloadEntry::file;
  if (s == "dir") return PayloadEntry::dir;
  if (s == "symlink") return PayloadEntry::symlink;
  throw Error(label + ": unknown entry kind '" + s + "'");
}

// Header strings and paths are bytes, not always UTF-8: jsonBytes keeps
// them exact.
json fieldsJson(RpmFields const& f) {
  // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
  // array.
  return {{"packageName", jsonBytes(f.packageName)},
          {"version", jsonBytes(f.version)},
          {"release", jsonBytes(f.release)},
          {"arch", jsonBytes(f.arch)},
          {"vendor", jsonBytes(f.vendor)},
          {"summary", jsonBytes(f.summary)},
          {"description", jsonBytes(f.description)},
          {"url", jsonBytes(f.url)},
          {"license", jsonBytes(f.license)},
          {"installedSize", f.installedSize}};
}

// Fields of a state file, each named in the fault when it is missing or
// of the wrong type.
json const& member(json const& j, char const* key, json::value_t type) {
  // Returns a reference into `j`, so the document has to outlive the result.
  if (!j.is_object())
    throw Error("not a JSON object where \"" + std::string(key) + "\" is");
  auto const it = j.find(key);
  if (it == j.end()) throw Error("\"" + std::string(key) + "\" is missing");
  bool const ok = type == json::value_t::number_unsigned
                      ? it->is_number_unsigned()
                      : it->type() == type;
  if (!ok)
    throw Error("\"" + std::string(key) + "\" must be a " +
                json(type).type_name());
  return *it;
}

// Strings are bytes, as jsonBytes wrote them.
std::string text(json const& j, char const* key, bool required = true) {
  // An optional field may be missing and is then empty, but one that is present with the wrong
  // type is still a fault.
  if (!required && (!j.is_object() || !j.contains(key))) return {};
  if (!j.is_object())
    throw Error("not a JSON object where \"" + std::string(key) + "\" is");
  if (!j.contains(key)) throw Error("\"" + std::string(key) + "\" is missing");
  std::optional<std::string> v = bytesFromJson(j[key]);
  if (!v) throw Error("\"" + std::string(key) + "\" must be a string");
  return std::move(*v);
}

bool flag(json const& j, char const* key) {
  if (!j.contains(key)) return false;
  return member(j, key, json::value_t::boolean).get<bool>();
}

RpmFields fieldsFrom(json const& j) {
  RpmFields f;
  // The package name is the one field a record cannot do without; the others fall back to empty
  // strings, and the size to its default.
  f.packageName = text(j, "packageName");
  f.version = text(j, "version", false);
  f.release = text(j, "release", false);
  f.arch = text(j, "arch", false);
  f.vendor = text(j, "vendor", false);
  f.summary = text(j, "summary", false);
  f.description = text(j, "description", false);
  f.url = text(j, "url", false);
  f.license = text(j, "license", false);
  if (j.contains("installedSize"))
    f.installedSize = member(j, "installedSize", json::value_t::number_unsigned)
                          .get<std::uint64_t>();
  return f;
}

std::pair<std::string, std::string> splitParent(std::string const& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string recordToJson(InstallRecord const& r) {
  json j;
  j["filename"] = jsonBytes(r.filename);
  j["digest"] = r.digest;
  j["forced"] = r.forced;
  j["external"] = r.external;
  j["packages"] = json::array();
  for (auto const& p : r.packages)
    j["packages"].push_back(
        {{"rpmFile", jsonBytes(p.rpmFile)}, {"fields", fieldsJson(p.fields)}});
  j["entries"] = json::array();
  // Mode and size are not written, so entries read back have 0 for both. Removal needs just the
  // path and the kind.
  for (auto const& e : r.entries) {
    json x = {{"path", jsonBytes(e.path)}, {"kind", kindName(e.kind)}};
    if (e.kind == PayloadEntry::symlink) x["target"] = jsonBytes(e.target);
    j["entries"].push_back(std::move(x));
  }
  return j.dump(1) + "\n";
}

namespace {

bool isHexDigest(std::string const& d) {
  // A SHA-256 is 32 bytes, hence 64 hex digits. Capital letters are refused, since digests are
  // compared as plain text.
  return d.size() == 64 &&
         d.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record as JSON, held to what an install writes: the same checks a
// package's own names get, since a damaged file must not aim elsewhere.
InstallRecord recordFrom(json const& j, std::string const& label) {
  auto fault = [&](std::string const& what) {
    return StateError("state file " + label + ": " + what);
  };
  try {
    if (!j.is_object()) throw fault("not a JSON object");
    InstallRecord r;
    r.filename = text(j, "filename");
    if (std::string const why = fileNameFault(r.filename); !why.empty())
      throw fault("\"filename\" " + why);
    r.digest = text(j, "digest");
    if (!isHexDigest(r.digest))
      throw fault("\"digest\" is not a SHA-256 in hex");
    r.forced = flag(j, "forced");
    r.external = flag(j, "external");
    for (auto const& p : member(j, "packages", json::value_t::array))
      r.packages.push_back(
          {text(p, "rpmFile"),
           fieldsFrom(member(p, "fields", json::value_t::object))});
    for (auto const& e : member(j, "entries", json::value_t::array)) {
      PayloadEntry x;
      // A path with ".." or a leading slash is refused here, before it can reach removeEntries().
      x.path = normalizeEntryPath(text(e, "path"));
      // "." or "./" normalises to the empty path, which stands for the root.
      if (x.path.empty()) throw fault("an entry names the install root itself");
      x.kind = kindFrom(text(e, "kind"), label);
      if (x.kind == PayloadEntry::symlink) {
        x.target = text(e, "target", false);
        // A missing target reads as empty, and symlinkStaysInside() refuses an empty one, so a
        // symlink without a target is a fault.
        if (!symlinkStaysInside(x.path, x.target))
          throw fault("symlink '" + x.path + "' leaves the install root");
      }
      r.entries.push_back(std::move(x));
    }
    return r;
  } catch (StateError const&) {
    // Already names the state file, so it goes on unchanged; the handlers below would put the same
    // prefix in front again.
    throw;
  } catch (json::exception const& e) {
    throw fault(jsonFaultText(e));
  } catch (Error const& e) {
    throw fault(e.what());
  }
}

}  // namespace

InstallRecord recordFromJson(std::string const& text,
                             std::string const& label) {
  json j;
  try {
    j = json::parse(text);
  } catch (json::exception const& e) {
    throw StateError("state file " + label + ": " + jsonFaultText(e));
  }
  // The checks work on parsed JSON, because a journal entry holds its record as a nested object
  // and goes to recordFrom() directly.
  return recordFrom(j, label);
}

Installer::Installer(std::string stateDir, std::string installRoot,
                     std::string command, std::chrono::seconds commandTimeout)
    : stateDir_(std::move(stateDir)),
      root_(std::move(installRoot)),
      command_(std::move(command)),
      timeout_(commandTimeout) {}

std::string Installer::idPath(std::string const& sub,
                              std::string const& filename) const {
  // The name is derived from a hash, so it has a fixed length of 32 + 5 characters: a 255-byte
  // file name with ".json" added would not fit in a directory entry. The file name cannot be read
  // back from it, which is why start() and loadRecords() take it from the content and compare the
  // paths.
  return stateDir_ + "/" + sub + "/" + sha256Text(filename).substr(0, 32) +
         ".json";
}

InstallRecord const* Installer::record(std::string const& filename) const {
  // The pointer leads into records_ and must not be kept across uninstall() of the same file name.
  auto it = records_.find(filename);
  return it == records_.end() ? nullptr : &it->second;
}

namespace {

std::vector<std::string> listJson(std::string const& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) throwErrno("cannot read " + dir, errno);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Other files in the directory are ignored, and so is one named just ".json".
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
      out.push_back(dir + "/" + n);
  }
  ::closedir(d);
  // readdir() gives no particular order; sorting makes loading and recovery go the same way on
  // each start.
  std::sort(out.begin(), out.end());
  return out;
}

// The same, as faults of the state file at `path`.
std::string stateText(json const& j, char const* key, std::string const& path) {
  try {
    return text(j, key);
  } catch (Error const& e) {
    throw StateError("state file " + path + ": " + e.what());
  }
}

json const& stateObject(json const& j, char const* key,
                        std::string const& path) {
  try {
    return member(j, key, json::value_t::object);
  } catch (Error const& e) {
    throw StateError("state file " + path + ": " + e.what());
  }
}

std::string readState(std::string const& path) {
  try {
    return readFile(path, 64u << 20);
  } catch (Error const& e) {
    throw StateError("state file " + path + ": " + e.what());
  }
}

}  // namespace

std::vector<std::string> Installer::start() {
  // The directories must exist before they are cleaned, opened and listed, and leftover temporary
  // files go before the listing.
  makeDirs(root_, 0755);
  makeDirs(stateDir_ + "/installed", 0700);
  makeDirs(stateDir_ + "/journal", 0700);
  removeStaleTemps(stateDir_ + "/installed");
  removeStaleTemps(stateDir_ + "/journal");
  // Later look-ups below the root start from this descriptor, so they stay with this directory
  // even if the path comes to name another one.
  rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_) throwErrno("cannot open install root " + root_, errno);
  // Recovery decides by comparing journal entries with records_, so the records have to be loaded
  // before it.
  loadRecords();
  // Every journal entry is read and checked before recovery acts on any.
  std::vector<std::string> const journal = listJson(stateDir_ + "/journal");
  for (auto const& path : journal) {
    // One damaged entry makes start() fail while nothing has been rolled back yet; the second loop
    // acts after all of them have passed.
    std::string const body = readState(path);
    try {
      json const j = json::parse(body);
      std::string const op = stateText(j, "op", path);
      if (op != "install" && op != "uninstall")
        throw StateError("state file " + path + ": unknown operation '" + op +
                         "'");
      InstallRecord const r = recordFrom(stateObject(j, "record", path), path);
      // Records and journal entries are later found through the hash of the file name. An entry
      // lying under another name would not be the one dropJournal() removes.
      if (idPath("journal", r.filename) != path)
        throw StateError("state file " + path +
                         ": it is the entry of another file name");
    } catch (json::exception const& e) {
      throw StateError("state file " + path + ": " + jsonFaultText(e));
    }
  }
  std::vector<std::string> notes;
  for (auto const& path : journal) {
    std::string note = recover(path);
    if (!note.empty()) notes.push_back(std::move(note));
    // The entry goes after its recovery has succeeded. If recover() throws, it stays and the next
    // start tries again.
    if (::unlink(path.c_str()) != 0) throwErrno("cannot remove " + path, errno);
    syncDir(stateDir_ + "/journal");
  }
  return notes;
}

void Installer::loadRecords() {
  records_.clear();
  // Each record is read and checked like a journal entry; a single bad one stops the start.
  for (auto const& path : listJson(stateDir_ + "/installed")) {
    InstallRecord r = recordFromJson(readState(path), path);
    // A record stands for its file name only where that name puts it.
    if (idPath("installed", r.filename) != path)
      throw StateError("state file " + path +
                       ": it is the record of another file name");
    records_[r.filename] = std::move(r);
  }
}

// Finishes or rolls back one journal entry (checked by start()); a note
// on what it did, or empty.
std::string Installer::recover(std::string const& path) {
  json const j = json::parse(readState(path));
  std::string const op = j.at("op").get<std::string>();
  InstallRecord const planned = recordFrom(j.at("record"), path);
  auto const rec = records_.find(planned.filename);
  if (op == "install") {
    // The same digest on record means the crash came between saving the record and dropping the
    // journal, so the install stands and just the journal entry is left to remove.
    if (rec != records_.end() && rec->second.digest == planned.digest)
      return "install of " + planned.filename + " had finished";
    // No record was saved, so whatever was unpacked is taken back. The journal lists all planned
    // entries, including those not yet reached, and removeEntries() passes over what is missing.
    if (planned.external)
      runCommand({command_, "uninstall", planned.filename, root_});
    else
      removeEntries(planned.entries);
    return "rolled back the interrupted install of " + planned.filename;
  }
  // The record file is deleted last but one in an uninstall. If it is gone, the files are gone as
  // well and dropping the journal completes the work, with nothing to report.
  if (rec == records_.end()) return {};
  if (rec->second.external)
    runCommand({command_, "uninstall", planned.filename, root_});
  else
    removeEntries(rec->second.entries);
  std::string const rp = idPath("installed", planned.filename);
  if (::unlink(rp.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + rp, errno);
  syncDir(stateDir_ + "/installed");
  records_.erase(rec);
  return "finished the interrupted uninstall of " + planned.filename;
}

void Installer::writeJournal(std::string const& filename,
                             std::string const& text) {
  // Has to be on disk before the first change to the root, or a crash would leave files that no
  // start knows about. There is one entry per file name, and a new one replaces the old.
  replaceFileDurably(idPath("journal", filename), text);
}

void Installer::dropJournal(std::string const& filename) {
  std::string const p = idPath("journal", filename);
  // An entry that is already gone is fine. The directory is synced so that a crash cannot bring a
  // finished operation's entry back.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + p, errno);
  syncDir(stateDir_ + "/journal");
}

void Installer::saveRecord(InstallRecord const& r) {
  replaceFileDurably(idPath("installed", r.filename), recordToJson(r));
}

void Installer::removeEntries(std::vector<PayloadEntry> const& entries) {
  std::string firstError;
  // Goes backwards because parents stand before their contents: for "app", "app/lib", "app/lib/x"
  // the file goes first, then "app/lib", then "app". The other way round each directory would
  // still be full and stay.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto const [parent, leaf] = splitParent(it->path);
    UniqueFd dir(openBeneath(rootFd_.get(), parent, O_PATH | O_DIRECTORY));
    if (!dir) {
      // A missing parent means the entry is gone too. Other errors are noted and the loop goes on,
      // so one stubborn file does not keep the rest in place; the first is thrown at the end.
      if (errno != ENOENT && firstError.empty())
        firstError = it->path + ": " + errnoText(errno);
      continue;
    }
    int const flags = it->kind == PayloadEntry::dir ? AT_REMOVEDIR : 0;
    // unlinkat() acts on the name itself, so a symlink is removed and its target left alone.
    if (::unlinkat(dir.get(), leaf.c_str(), flags) != 0) {
      int const err = errno;
      // A directory that others filled stays; one already gone is fine.
      if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) continue;
      if (firstError.empty()) firstError = it->path + ": " + errnoText(err);
    }
  }
  if (!firstError.empty()) throw Error("cannot remove " + firstError);
}

std::vector<PackageRecord> Installer::readPackages(
    InstallRequest const& req, std::vector<UniqueFd>* fds) const {
  // With O_NONBLOCK the open does not hang if the path turns out to be a FIFO with no writer.
  UniqueFd fd(::open(req.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + req.path, errno);
  // The digest is taken through the descriptor the packages are then read from, so another file
  // moved to this path later is not what gets installed.
  if (sha256Fd(fd.get()) != req.digest)
    throw Error(req.path + " changed since it was scanned");
  std::vector<PackageRecord> out;
  if (!req.swix) {
    ::lseek(fd.get(), 0, SEEK_SET);
    // The whole file serves as the payload descriptor. Its position does not matter, since the
    // payload reader rewinds it.
    out.push_back({req.filename, readRpmHeader(fd.get(), req.path)});
    if (fds) fds->push_back(std::move(fd));
    return out;
  }
  SwixContents c = readSwix(fd.get(), req.path);
  // Secondary packages first, so the primary lands on what it builds on.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& m : c.rpms) {
      // The first pass takes all but the primary and the second takes just the primary. With
      // app.rpm as primary, the archive order app.rpm, lib.rpm gives lib.rpm, app.rpm.
      if ((m.filename == c.primaryRpm) != (pass == 1)) continue;
      out.push_back({m.filename, m.fields});
      // Pushed in step with `out`, so payload i belongs to package i. plan() and commitBuiltin()
      // index both lists with the same number.
      if (fds) fds->push_back(swixMemberFd(fd.get(), m.filename, req.path));
    }
  return out;
}

StagedInstall Installer::stage(InstallRequest const& req) const {
  StagedInstall s;
  s.req = req;
  s.record.filename = req.filename;
  s.record.digest = req.digest;
  s.record.forced = req.forced;
  // An empty command selects the built-in unpacking. The choice is kept in the record, so a later
  // uninstall goes the same way even if the command setting has changed by then.
  s.record.external = !command_.empty();
  // An external command reads the packages itself and answers for them.
  s.record.packages =
      readPackages(req, s.record.external ? nullptr : &s.payloads);
  // With an external command there are no payloads, so the plan comes out empty.
  s.planned = plan(s);
  return s;
}

// Reads every payload to its end (a truncated or damaged one fails here,
// not halfway through the install) and checks every entry against the
// root: files and links must not exist yet; directories that exist are
// shared and not ours. What the file's current record owns counts as free.
std::vector<PayloadEntry> Installer::plan(StagedInstall const& s) const {
  // Lets a replacement be staged while the old version is still in place. commit() refuses as long
  // as a record exists, so the old version has to be uninstalled in between.
  std::set<std::string> owned;
  if (InstallRecord const* old = record(s.req.filename))
    for (auto const& e : old->entries) owned.insert(e.path);
  std::vector<PayloadEntry> planned;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < s.payloads.size(); ++i) {
    // A plain RPM is its own only member: its path says it all.
    std::string const label =
        s.req.swix ? s.req.path + ": member " + s.record.packages[i].rpmFile
                   : s.req.path;
    for (auto& e : listPayload(s.payloads[i].get(), label,
                               s.record.packages[i].fields.installedSize)) {
      // Packages of one SWIX may share directories, and the first to list one plans it. Files and
      // links may appear once across all of them.
      if (!seen.insert(e.path).second) {
        if (e.kind == PayloadEntry::dir) continue;
        throw Error(label + ": file conflict: '" + e.path +
                    "' is in two packages");
      }
      // Directories may be links that stay inside the root (a merged /lib,
      // say); files and links are looked at themselves.
      bool const isDir = e.kind == PayloadEntry::dir;
      UniqueFd existing(
          openBeneath(rootFd_.get(), e.path,
                      isDir ? O_PATH | O_DIRECTORY : O_PATH | O_NOFOLLOW));
      // Taken at once, before another call can change errno.
      int const err = existing ? 0 : errno;
      if (err == EXDEV || err == ELOOP)
        throw Error(label + ": refused: '" + e.path +
                    "' resolves outside the install root");
      bool const free = owned.count(e.path) > 0;
      // An existing directory that is not ours stays out of the plan, so a rollback will not try
      // to remove it. With "usr" present, a package holding "usr", "usr/app" and "usr/app/x" plans
      // just the last two.
      if (isDir && existing && !free) continue;
      // ENOTDIR means that something other than a directory stands at the path of a listed
      // directory or at one of its parents. ENOENT is the ordinary case and goes on to the plan.
      if ((existing || err == ENOTDIR) && !free)
        throw Error(label + ": file conflict: '" + e.path +
                    "' exists in the install root");
      planned.push_back(std::move(e));
    }
  }
  return planned;
}

// What was created must be on disk before the record says so: every file
// was synced as it was written; here the directories that got new names.
void Installer::syncCreated(std::vector<PayloadEntry> const& entries) const {
  std::set<std::string> dirs;
  // A new name is stored in its parent directory, so the parents are what needs syncing. For
  // "usr/app" and "usr/app/x" these are "usr" and "usr/app"; an empty string stands for the root.
  for (auto const& e : entries) dirs.insert(splitParent(e.path).first);
  for (auto const& d : dirs) {
    // Opened for reading, since fsync() does not work on an O_PATH descriptor.
    UniqueFd fd(openBeneath(rootFd_.get(), d, O_RDONLY | O_DIRECTORY));
    if (!fd) throwErrno("cannot open directory '" + d + "' of " + root_, errno);
    syncFd(fd.get(), "directory '" + d + "' of " + root_);
  }
}

InstallRecord Installer::commitBuiltin(StagedInstall& s) {
  // Two records are kept apart: `planned`, for the journal, lists what may come into being, while
  // `rec` collects what really did and becomes the saved record.
  InstallRecord planned = s.record;
  planned.entries = s.planned;
  json j;
  j["op"] = "install";
  j["record"] = json::parse(recordToJson(planned));
  writeJournal(s.req.filename, j.dump(1));

  InstallRecord rec = s.record;
  long count = 0;
  try {
    for (std::size_t i = 0; i < s.payloads.size(); ++i) {
      // Each entry is added to `rec` as soon as it exists, before its data is written, so the
      // handler below also removes a half-written file.
      extractPayload(
          s.payloads[i].get(), rootFd_.get(),
          s.req.path + ": " + rec.packages[i].rpmFile,
          [&](PayloadEntry const&) { testHold("install-entry", ++count); },
          [&](PayloadEntry const& e) { rec.entries.push_back(e); });
    }
    // Directories are flushed before the record is saved. In the other order a crash could leave a
    // record of files whose names never reached the disk.
    syncCreated(rec.entries);
    saveRecord(rec);
  } catch (...) {
    // The clean-up has its own handler, so an Error in it does not take the place of the one that
    // made the install fail. That one is thrown again below.
    try {
      removeEntries(rec.entries);
      dropJournal(s.req.filename);
    } catch (Error const&) {
      // The journal stays, so the next start rolls back what is left.
    }
    throw;
  }
  testHold("install-recorded");
  // Once the record is saved the install counts as done. A crash before this point leaves a
  // journal entry that recover() finds matched by the record's digest, and it undoes nothing.
  dropJournal(s.req.filename);
  return rec;
}

InstallRecord Installer::commitExternal(StagedInstall& s) {
  json j;
  j["op"] = "install";
  // The record has no entries, as the command alone knows what it puts into the root. Its external
  // flag makes recover() call the command's "uninstall" instead of removing files.
  j["record"] = json::parse(recordToJson(s.record));
  writeJournal(s.req.filename, j.dump(1));
  try {
    runCommand({command_, "install", s.req.path, root_});
    saveRecord(s.record);
  } catch (...) {
    dropJournal(s.req.filename);
    throw;
  }
  dropJournal(s.req.filename);
  return s.record;
}

InstallRecord const& Installer::commit(StagedInstall staged) {
  // Asked again here, because a staged install may be committed long after it was staged.
  if (records_.count(staged.req.filename))
    throw Error(staged.req.filename + " is installed already");
  InstallRecord rec =
      staged.record.external ? commitExternal(staged) : commitBuiltin(staged);
  // records_ changes after the record file is written, so a failed commit leaves it as it was. The
  // returned reference leads into records_.
  return records_[staged.req.filename] = std::move(rec);
}

InstallRecord const& Installer::install(InstallRequest const& req) {
  // Asked before staging as well, to spare reading and checking whole packages for nothing.
  if (records_.count(req.filename))
    throw Error(req.filename + " is installed already");
  return commit(stage(req));
}

void Installer::uninstall(std::string const& filename) {
  auto it = records_.find(filename);
  // A file name without a record is no error: there is nothing to remove.
  if (it == records_.end()) return;
  json j;
  j["op"] = "uninstall";
  InstallRecord brief = it->second;
  // The journal entry needs no list, since the saved record keeps it until all the files are gone.
  brief.entries.clear();
  j["record"] = json::parse(recordToJson(brief));
  writeJournal(filename, j.dump(1));
  testHold("uninstall-journaled");
  // If this throws, the record and the journal entry both stay, so a repeated call or the next
  // start takes up the removal again.
  if (it->second.external)
    runCommand({command_, "uninstall", filename, root_});
  else
    removeEntries(it->second.entries);
  std::string const rp = idPath("installed", filename);
  // The record goes after the files and before the journal. Deleted earlier, it would take the
  // list of what is still to be removed with it.
  if (::unlink(rp.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + rp, errno);
  syncDir(stateDir_ + "/installed");
  records_.erase(it);
  dropJournal(filename);
}

// Runs args[0] with the rest as its arguments, and throws unless it exits with 0 in time. The list
// needs at least two items, as the messages quote the operation in args[1].
void Installer::runCommand(std::vector<std::string> const& args) const {
  int pipeFds[2];
  // O_CLOEXEC closes both pipe ends in the new program; the copies made as descriptors 1 and 2
  // lack the flag and stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throwErrno("cannot create a pipe", errno);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> argv;
  // posix_spawn() wants char* but does not write through it. The pointers lead into `args`, which
  // outlives the call.
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The agent blocks SIGINT and SIGTERM (they arrive through its signal
  // descriptor) and ignores SIGPIPE; the installer gets the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default signals set above take effect just for the flags named here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, and looks for args[0] as a path, without a
  // search through PATH.
  int const rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr,
                               argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The agent must give up its own write end, or the read below would never see the end of the
  // output.
  writeEnd.reset();
  if (rc != 0) throwErrno("cannot run installer " + args[0], rc);

  // Keep the first line of its output; read everything so it never blocks.
  std::string out;
  // One deadline covers the whole run. The time left is worked out anew on each turn, so output
  // that keeps coming does not extend it.
  auto const deadline = std::chrono::steady_clock::now() + timeout_;
  bool timedOut = false;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int const n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // 0 from poll() means that the time ran out; a negative value is some other failure and ends
      // the reading without a kill.
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the first 4096 bytes or so is read and dropped, so memory stays bounded while
    // the pipe keeps draining.
    if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(got));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is waited for after a kill too, or it would stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string line = out.substr(0, out.find('\n'));
  // Comes before the signal test, since a child killed for the timeout would otherwise be reported
  // as killed by signal 9.
  if (timedOut)
    throw Error("installer " + args[0] + " " + args[1] + " timed out after " +
                std::to_string(timeout_.count()) + " s");
  if (WIFSIGNALED(status))
    throw Error("installer " + args[0] + " " + args[1] + " killed by signal " +
                std::to_string(WTERMSIG(status)));
  // Reached just for a normal exit, where the exit status has a meaning. Status 3 after the output
  // "disk full" and further lines gives "exited with 3: disk full".
  if (WEXITSTATUS(status) != 0)
    throw Error("installer " + args[0] + " " + args[1] + " exited with " +
                std::to_string(WEXITSTATUS(status)) +
                (line.empty() ? "" : ": " + line));
}

}  // namespace extmgr
