/*
 * Installs and removes package content under the install root, either by unpacking it here or by
 * running an external command, and keeps one JSON record for each installed file. A change is
 * journaled first, then carried out, then reflected in the record, and the journal goes last.
 * start() has to run before the other operations: it opens the root, loads the records and
 * finishes or rolls back what a leftover journal describes. records_ mirrors the "installed"
 * directory, and the presence of a saved record is what decides whether an install counts as done.
 */
#include "Installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "Text.h"

// POSIX leaves this declaration to the program. runCommand() passes it on, so the child inherits
// the agent's environment.
extern char** environ;

namespace extmgr {

using nlohmann::json;

namespace {

char const* kindName(PayloadEntry::Kind k) {
  switch (k) {
    case PayloadEntry::file:
      return "file";
    case PayloadEntry::dir:
      return "dir";
    case PayloadEntry::symlink:
      return "symlink";
  }
  // Reached only by a value outside the enumerators, which is then written as a plain file.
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
  // The keys must match those fieldsFrom() reads. installedSize is stored as a number, the rest as
  // encoded bytes.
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

// Tells a missing key from a wrong one: an absent optional key gives an empty string, while a
// value that does not decode to a string throws even when the key is optional. The contains() test
// must come first, because operator[] on a const json needs the key to exist.
std::string bytesAt(json const& j, char const* key, bool required = false) {
  if (!j.contains(key)) {
    if (required) throw Error(std::string("no \"") + key + "\"");
    return {};
  }
  std::optional<std::string> v = bytesFromJson(j[key]);
  if (!v) throw Error(std::string("\"") + key + "\" is not a string");
  return std::move(*v);
}

// Only packageName must be present. The other strings default to empty and the size to 0.
RpmFields fieldsFrom(json const& j) {
  RpmFields f;
  f.packageName = bytesAt(j, "packageName", true);
  f.version = bytesAt(j, "version");
  f.release = bytesAt(j, "release");
  f.arch = bytesAt(j, "arch");
  f.vendor = bytesAt(j, "vendor");
  f.summary = bytesAt(j, "summary");
  f.description = bytesAt(j, "description");
  f.url = bytesAt(j, "url");
  f.license = bytesAt(j, "license");
  f.installedSize = j.value("installedSize", std::uint64_t{0});
  return f;
}

// Splits at the last slash: "usr/lib/a.so" gives "usr/lib" and "a.so", and "etc" gives an empty
// parent, which stands for the root itself.
std::pair<std::string, std::string> splitParent(std::string const& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Serves both the saved record and the "record" part of a journal. A target is written for
// symlinks only, and recordFromJson() reads it back under the same condition.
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
  for (auto const& e : r.entries) {
    json x = {{"path", jsonBytes(e.path)}, {"kind", kindName(e.kind)}};
    if (e.kind == PayloadEntry::symlink) x["target"] = jsonBytes(e.target);
    j["entries"].push_back(std::move(x));
  }
  return j.dump(1) + "\n";
}

// Inverse of recordToJson(). Filename, digest, packages and entries are required, the two flags
// default to false. Every failure leaves as an Error that starts with the label, so the message
// names the damaged file.
InstallRecord recordFromJson(std::string const& text, std::string const& label) {
  try {
    json const j = json::parse(text);
    InstallRecord r;
    r.filename = bytesAt(j, "filename", true);
    r.digest = j.at("digest").get<std::string>();
    r.forced = j.value("forced", false);
    r.external = j.value("external", false);
    for (auto const& p : j.at("packages"))
      r.packages.push_back({bytesAt(p, "rpmFile", true), fieldsFrom(p.at("fields"))});
    for (auto const& e : j.at("entries")) {
      PayloadEntry x;
      // Paths come back from our own file, but a damaged one must still
      // not reach outside the root.
      x.path = normalizeEntryPath(bytesAt(e, "path", true));
      x.kind = kindFrom(e.at("kind").get<std::string>(), label);
      if (x.kind == PayloadEntry::symlink) x.target = bytesAt(e, "target");
      // An empty path would name the root itself and leave removeEntries() without a leaf to
      // unlink, so such an entry is dropped.
      if (!x.path.empty()) r.entries.push_back(std::move(x));
    }
    return r;
  } catch (json::exception const& e) {
    throw Error(label + ": " + e.what());
  } catch (Error const& e) {
    throw Error(label + ": " + e.what());
  }
}

// Stores the settings and touches no file; start() does that. An empty command selects the
// built-in installer.
Installer::Installer(std::string stateDir, std::string installRoot,
                     std::string command, std::chrono::seconds commandTimeout)
    : stateDir_(std::move(stateDir)),
      root_(std::move(installRoot)),
      command_(std::move(command)),
      timeout_(commandTimeout) {}

// Hashing gives a name of fixed length without slashes, whatever bytes the filename holds. The
// same filename always maps to the same path, so a new journal or record replaces the earlier one
// for that file.
std::string Installer::idPath(std::string const& sub,
                              std::string const& filename) const {
  return stateDir_ + "/" + sub + "/" + sha256Text(filename).substr(0, 32) + ".json";
}

// The pointer leads into records_, so it must not be used after uninstall() erases that entry or
// start() clears the map. Null means not installed.
InstallRecord const* Installer::record(std::string const& filename) const {
  auto it = records_.find(filename);
  return it == records_.end() ? nullptr : &it->second;
}

// Creates the directories, loads the records, then replays the journals, and returns a note for
// each recovery it made. A damaged file or a failed recovery step throws and leaves its journal in
// place for the next attempt.
std::vector<std::string> Installer::start() {
  makeDirs(root_, 0755);
  makeDirs(stateDir_ + "/installed", 0700);
  makeDirs(stateDir_ + "/journal", 0700);
  // The built-in installer resolves entry paths from this descriptor, not from the root's path
  // string.
  rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_) throwErrno("cannot open install root " + root_, errno);

  auto listJson = [](std::string const& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) throwErrno("cannot read " + dir, errno);
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The name must be longer than the suffix, so ".json" alone is skipped, as is a file with
      // another ending.
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
        out.push_back(dir + "/" + n);
    }
    ::closedir(d);
    return out;
  };

  records_.clear();
  // Records load before the journals, since the replay below decides by what is in records_.
  for (auto const& path : listJson(stateDir_ + "/installed")) {
    InstallRecord r = recordFromJson(readFile(path, 64u << 20), path);
    records_[r.filename] = std::move(r);
  }

  std::vector<std::string> notes;
  for (auto const& path : listJson(stateDir_ + "/journal")) {
    std::string const text = readFile(path, 64u << 20);
    std::string op;
    try {
      op = json::parse(text).at("op").get<std::string>();
    } catch (json::exception const& e) {
      throw Error(path + ": " + e.what());
    }
    // The nested object goes back to text so that the same parser, with its path checks, handles
    // journals and records.
    InstallRecord const planned =
        recordFromJson(json::parse(text).at("record").dump(), path);
    auto const rec = records_.find(planned.filename);
    if (op == "install") {
      // A record is saved only once the content is in place. One with the journal's digest
      // therefore means that just the journal's removal was missing.
      if (rec != records_.end() && rec->second.digest == planned.digest) {
        notes.push_back("install of " + planned.filename + " had finished");
      } else if (planned.external) {
        // An external install has no entry list, so only the command itself can undo it.
        runCommand({command_, "uninstall", planned.filename, root_});
        notes.push_back("rolled back the interrupted install of " + planned.filename);
      } else {
        // The plan may list entries that were never written; removeEntries() passes over those.
        // Directories that existed before the install are not in the plan and stay.
        removeEntries(planned.entries);
        notes.push_back("rolled back the interrupted install of " + planned.filename);
      }
    } else if (op == "uninstall") {
      // Without a record the uninstall had got past its last change, and only the journal is left
      // to delete.
      if (rec != records_.end()) {
        // The entries come from the saved record, because uninstall() leaves them out of its
        // journal.
        if (rec->second.external)
          runCommand({command_, "uninstall", planned.filename, root_});
        else
          removeEntries(rec->second.entries);
        std::string const rp = idPath("installed", planned.filename);
        if (::unlink(rp.c_str()) != 0 && errno != ENOENT)
          throwErrno("cannot remove " + rp, errno);
        // The record's removal must reach the disk before the journal goes. Otherwise a crash
        // could bring back a record whose files are gone, with nothing left to finish the job.
        syncDir(stateDir_ + "/installed");
        records_.erase(rec);
        notes.push_back("finished the interrupted uninstall of " + planned.filename);
      }
    } else {
      throw Error(path + ": unknown operation '" + op + "'");
    }
    // Last, so a crash during recovery repeats it at the next start.
    if (::unlink(path.c_str()) != 0) throwErrno("cannot remove " + path, errno);
    syncDir(stateDir_ + "/journal");
  }
  return notes;
}

// Must complete before the first change to the root; otherwise an interruption would leave content
// that start() knows nothing about.
void Installer::writeJournal(std::string const& filename, std::string const& text) {
  replaceFileDurably(idPath("journal", filename), text);
}

// A journal that is already gone counts as dropped. The directory sync keeps a finished operation
// from being replayed after a crash.
void Installer::dropJournal(std::string const& filename) {
  std::string const p = idPath("journal", filename);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + p, errno);
  syncDir(stateDir_ + "/journal");
}

// This is the point at which an install counts as finished for start().
void Installer::saveRecord(InstallRecord const& r) {
  replaceFileDurably(idPath("installed", r.filename), recordToJson(r));
}

// Walks the list backwards, so with "opt/x" listed before "opt/x/a" the file goes first and the
// directory is empty when its turn comes. One failure does not stop the rest: the first error is
// kept and thrown after every entry was tried.
void Installer::removeEntries(std::vector<PayloadEntry> const& entries) {
  std::string firstError;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto const [parent, leaf] = splitParent(it->path);
    // Only the parent is opened, beneath the root. unlinkat() then acts on the leaf itself, so a
    // symlink is removed and its target is left alone.
    UniqueFd dir(openBeneath(rootFd_.get(), parent, O_PATH | O_DIRECTORY));
    if (!dir) {
      // A missing parent means the entry is gone as well.
      if (errno != ENOENT && firstError.empty())
        firstError = it->path + ": " + errnoText(errno);
      continue;
    }
    // unlinkat() removes a directory only with this flag, and then only an empty one.
    int const flags = it->kind == PayloadEntry::dir ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir.get(), leaf.c_str(), flags) != 0) {
      int const err = errno;
      // A directory that others filled stays; one already gone is fine.
      if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) continue;
      if (firstError.empty()) firstError = it->path + ": " + errnoText(err);
    }
  }
  if (!firstError.empty()) throw Error("cannot remove " + firstError);
}

// Returns the packages in install order. With fds given, fds[i] is the payload source of result i,
// which installBuiltin() relies on; a null fds asks for the metadata only.
std::vector<PackageRecord> Installer::readPackages(InstallRequest const& req,
                                                   std::vector<UniqueFd>* fds) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO.
  UniqueFd fd(::open(req.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + req.path, errno);
  // The digest is taken from the open descriptor that the headers and members are then read from,
  // so a later rename over the path cannot swap the content in between.
  if (sha256Fd(fd.get()) != req.digest)
    throw Error(req.path + " changed since it was scanned");
  std::vector<PackageRecord> out;
  if (!req.swix) {
    ::lseek(fd.get(), 0, SEEK_SET);
    out.push_back({req.filename, readRpmHeader(fd.get(), req.path)});
    if (fds) fds->push_back(std::move(fd));
    return out;
  }
  SwixContents c = readSwix(fd.get(), req.path);
  // Secondary packages first, so the primary lands on what it builds on.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& m : c.rpms) {
      // Pass 0 skips the primary and pass 1 skips all others: members base, a, b with base as
      // primary come out as a, b, base. Agent::markInstalled() also counts on the primary being
      // last.
      if ((m.filename == c.primaryRpm) != (pass == 1)) continue;
      out.push_back({m.filename, m.fields});
      if (fds) fds->push_back(swixMemberFd(fd.get(), m.filename, req.path));
    }
  return out;
}

// Works in two phases. Planning checks all entries and journals them, then extraction writes them
// and collects in rec what was written. Until the journal is written, a refusal leaves the root
// unchanged.
InstallRecord Installer::installBuiltin(InstallRequest const& req) {
  std::vector<UniqueFd> fds;
  InstallRecord rec;
  rec.filename = req.filename;
  rec.digest = req.digest;
  rec.forced = req.forced;
  rec.packages = readPackages(req, &fds);

  // Plan: every entry checked before anything is written. Files and links
  // must not exist yet; directories that exist are shared and not ours.
  InstallRecord planned = rec;
  // Shared by all packages of the request, so conflicts between its members show up too.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A plain RPM is its own only member: its path says it all.
    std::string const label =
        req.swix ? req.path + ": member " + rec.packages[i].rpmFile : req.path;
    for (auto& e : listPayload(fds[i].get(), label,
                               rec.packages[i].fields.installedSize)) {
      if (!seen.insert(e.path).second) {
        // Two packages may both list "usr/lib"; the first mention is enough.
        if (e.kind == PayloadEntry::dir) continue;
        throw Error(label + ": file conflict: '" + e.path +
                    "' is in two packages");
      }
      // Directories may be links that stay inside the root (a merged /lib,
      // say); files and links are looked at themselves.
      bool const isDir = e.kind == PayloadEntry::dir;
      UniqueFd existing(openBeneath(rootFd_.get(), e.path,
                                    isDir ? O_PATH | O_DIRECTORY : O_PATH | O_NOFOLLOW));
      // Saved at once, before a later call can overwrite errno.
      int const err = existing ? 0 : errno;
      if (err == EXDEV || err == ELOOP)
        throw Error(label + ": refused: '" + e.path +
                    "' resolves outside the install root");
      // Left out of the plan, so a rollback does not try to remove a directory that was there
      // before.
      if (isDir && existing) continue;
      // ENOTDIR means something other than a directory sits at the path or on the way to it. A
      // path that is simply absent gives ENOENT and goes on into the plan.
      if (existing || err == ENOTDIR)
        throw Error(label + ": file conflict: '" + e.path +
                    "' exists in the install root");
      planned.entries.push_back(std::move(e));
    }
  }

  json j;
  j["op"] = "install";
  // Parsed again so the journal holds the record as a nested object, not as a quoted string.
  j["record"] = json::parse(recordToJson(planned));
  writeJournal(req.filename, j.dump(1));

  long count = 0;
  try {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // The second callback adds each reported entry to rec, so the saved record and the rollback
      // below cover what extraction reported, not the whole plan.
      extractPayload(
          fds[i].get(), rootFd_.get(), req.path + ": " + rec.packages[i].rpmFile,
          [&](PayloadEntry const&) { testHold("install-entry", ++count); },
          [&](PayloadEntry const& e) { rec.entries.push_back(e); });
    }
    // Inside the try block: if the record cannot be saved, the extracted content is taken out
    // again.
    saveRecord(rec);
  } catch (...) {
    try {
      removeEntries(rec.entries);
      dropJournal(req.filename);
    } catch (Error const&) {
      // The journal stays, so the next start rolls back what is left.
    }
    // Rethrows the install's own error; a cleanup error caught above does not replace it.
    throw;
  }
  // An interruption here leaves both record and journal, which start() recognises by the equal
  // digest.
  testHold("install-recorded");
  dropJournal(req.filename);
  return rec;
}

// The package files are read for their metadata only; the command does the unpacking. The entries
// stay empty, and the external flag makes uninstall() and start() call the command again for
// removal.
InstallRecord Installer::installExternal(InstallRequest const& req) {
  InstallRecord rec;
  rec.filename = req.filename;
  rec.digest = req.digest;
  rec.forced = req.forced;
  rec.external = true;
  rec.packages = readPackages(req, nullptr);
  json j;
  j["op"] = "install";
  j["record"] = json::parse(recordToJson(rec));
  writeJournal(req.filename, j.dump(1));
  try {
    runCommand({command_, "install", req.path, root_});
    saveRecord(rec);
  } catch (...) {
    dropJournal(req.filename);
    throw;
  }
  dropJournal(req.filename);
  return rec;
}

// A filename with a record is refused even if the content differs, so a caller replacing it must
// uninstall first. records_ changes only after success, and the returned reference lasts until
// that entry is erased.
InstallRecord const& Installer::install(InstallRequest const& req) {
  if (records_.count(req.filename))
    throw Error(req.filename + " is installed already");
  InstallRecord rec = command_.empty() ? installBuiltin(req) : installExternal(req);
  return records_[req.filename] = std::move(rec);
}

// Does nothing for a file without a record. If the removal throws, record and journal both stay,
// and the next start() takes it up again. The argument must not refer into records_, since it is
// still used after the entry is erased.
void Installer::uninstall(std::string const& filename) {
  auto it = records_.find(filename);
  if (it == records_.end()) return;
  json j;
  j["op"] = "uninstall";
  InstallRecord brief = it->second;
  // The saved record still holds the entries, and recovery reads them there.
  brief.entries.clear();
  j["record"] = json::parse(recordToJson(brief));
  writeJournal(filename, j.dump(1));
  testHold("uninstall-journaled");
  if (it->second.external)
    runCommand({command_, "uninstall", filename, root_});
  else
    removeEntries(it->second.entries);
  // The record goes only after the content: it holds the only list of what is left to remove.
  std::string const rp = idPath("installed", filename);
  if (::unlink(rp.c_str()) != 0 && errno != ENOENT)
    throwErrno("cannot remove " + rp, errno);
  syncDir(stateDir_ + "/installed");
  records_.erase(it);
  dropJournal(filename);
}

// Runs args[0], which is used as a path without a PATH search, and waits for it to end. Needs at
// least two arguments, as the error messages quote args[1]. A failed start, a timeout, a fatal
// signal and a nonzero exit all throw.
void Installer::runCommand(std::vector<std::string> const& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwErrno("cannot create a pipe", errno);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads as empty, so a command that prompts gets end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates lose close-on-exec, while the original pipe descriptors close in the child at
  // exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call. The cast only satisfies the
  // signature.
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int const rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr,
                               argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must close, or the read loop would never see end of file.
  writeEnd.reset();
  // posix_spawn() returns the error number and does not report it through errno.
  if (rc != 0) throwErrno("cannot run installer " + args[0], rc);

  // Keep the first line of its output; read everything so it never blocks.
  std::string out;
  // One deadline for the whole run: steady output does not extend it. With a 5 s limit and 2 s
  // gone, the next poll waits at most 3000 ms.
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
      // Zero from poll() is the timeout; a negative result is a poll error and ends the loop
      // without counting as one.
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the limit is read and thrown away. The check precedes the append, so out can
    // reach 4095 + 4096 bytes at most.
    if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(got));
  }
  // Killed before the wait below, which would otherwise last as long as the command does.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on success and failure alike, so no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string line = out.substr(0, out.find('\n'));
  // Tested before the signal case, since the SIGKILL sent above would otherwise be reported as the
  // cause.
  if (timedOut)
    throw Error("installer " + args[0] + " " + args[1] + " timed out after " +
                std::to_string(timeout_.count()) + " s");
  if (WIFSIGNALED(status))
    throw Error("installer " + args[0] + " " + args[1] + " killed by signal " +
                std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    throw Error("installer " + args[0] + " " + args[1] + " exited with " +
                std::to_string(WEXITSTATUS(status)) +
                (line.empty() ? "" : ": " + line));
}

}  // namespace extmgr
