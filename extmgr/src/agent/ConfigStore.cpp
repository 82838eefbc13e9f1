/*
 * Saves an Extension::Config as one JSON document, loads it back, and carries changes from one
 * Config into another. load() checks the whole file and gathers its installations in a local list;
 * it writes to the Config after the last check, so a fault in the file leaves the Config as it
 * was. save() renders everything through toJson() each time, with no partial update. File names
 * have to pass fileNameFault(), which install records use as well.
 */
#include "agent/ConfigStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/Sys.h"
#include "common/Text.h"

namespace extmgr {

using nlohmann::json;

std::string fileNameFault(std::string const& name) {
  // The answers are worded to follow a field's name, as in "installations[0].filename is empty".
  if (name.empty()) return "is empty";
  if (name.size() > 255) return "is longer than 255 bytes";
  if (name == "." || name == "..") return "is not a file name";
  if (name.find('/') != std::string::npos) return "is a path, not a file name";
  if (name.find('\0') != std::string::npos) return "holds a NUL byte";
  return {};
}

std::string jsonFaultText(std::exception const& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto const close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

void assignConfig(Extension::Config& to, Extension::Config const& from) {
  if (to.extensionsDir() != from.extensionsDir())
    to.extensionsDirIs(from.extensionsDir());
  // Collected first and deleted after the loop, so the iterator does not walk a collection that is
  // changing. An index whose file name differs is dropped here and made anew below: with {1: a, 2:
  // b} in `to` and {1: a, 2: c} in `from`, 2 goes and comes back as c, while 1 stays in place.
  std::vector<Kiv::U32> gone;
  for (auto it = to.installationIter(); it; ++it) {
    auto const want = from.installation(it->index());
    if (!want || want->filename() != it->filename())
      gone.push_back(it->index());
  }
  for (Kiv::U32 i : gone) to.installationDel(i);
  for (auto it = from.installationIter(); it; ++it) {
    auto have = to.installation(it->index());
    if (!have) have = to.installationIs(it->filename(), it->index());
    if (have->force() != it->force()) have->forceIs(it->force());
  }
}

ConfigStore::ConfigStore(std::string stateDir)
    : path_(std::move(stateDir) + "/config.json") {}

std::string ConfigStore::toJson(Extension::Config const& config) {
  json j;
  j["format"] = 1;
  // Names need not be UTF-8; jsonBytes keeps them exact.
  j["extensionsDir"] = jsonBytes(config.extensionsDir().view());
  j["installations"] = json::array();
  for (auto it = config.installationIter(); it; ++it)
    j["installations"].push_back(
        {{"index", it->index()},
         {"filename", jsonBytes(it->filename().view())},
         {"force", it->force()}});
  return j.dump(2) + "\n";
}

void ConfigStore::save(Extension::Config const& config) const {
  replaceFileDurably(path_, toJson(config));
}

bool ConfigStore::load(Extension::Config& config) const {
  auto fault = [&](std::string const& what) -> StateError {
    return StateError("state file " + path_ + ": " + what);
  };
  struct stat st {};
  // Asked before reading, to tell a missing file from an unreadable one: ENOENT means there is no
  // state yet and leaves `config` alone, and other errors are faults.
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw fault(errnoText(errno));
  }
  std::string text;
  try {
    text = readFile(path_, 64u << 20);
  } catch (Error const& e) {
    throw fault(e.what());
  }
  json j;
  try {
    j = json::parse(text);
  } catch (json::parse_error const& e) {
    throw fault(jsonFaultText(e));
  }
  if (!j.is_object()) throw fault("not a JSON object");
  // 1.0, -1 and "1" are all refused, since none of them parses as an unsigned integer.
  if (!j.contains("format") || !j["format"].is_number_unsigned() ||
      j["format"].get<unsigned>() != 1)
    throw fault("\"format\" must be 1");
  std::optional<std::string> const dir = j.contains("extensionsDir")
                                             ? bytesFromJson(j["extensionsDir"])
                                             : std::nullopt;
  if (!dir || dir->empty())
    throw fault("\"extensionsDir\" must be a non-empty string");
  if (dir->size() > 4096 || dir->find('\0') != std::string::npos)
    throw fault("\"extensionsDir\" is not a usable path");
  if (!j.contains("installations") || !j["installations"].is_array())
    throw fault("\"installations\" must be an array");

  struct Item {
    Kiv::U32 index;
    std::string filename;
    bool force;
  };
  std::vector<Item> items;
  std::set<Kiv::U32> indexes;
  std::size_t n = 0;
  for (auto const& x : j["installations"]) {
    std::string const where = "installations[" + std::to_string(n++) + "]";
    if (!x.is_object()) throw fault(where + " is not an object");
    // Compared in 64 bits before it is narrowed, so 4294967296 is refused instead of turning into
    // index 0.
    if (!x.contains("index") || !x["index"].is_number_unsigned() ||
        x["index"].get<std::uint64_t>() > std::numeric_limits<Kiv::U32>::max())
      throw fault(where + ".index must be an unsigned 32-bit integer");
    std::optional<std::string> filename =
        x.contains("filename") ? bytesFromJson(x["filename"]) : std::nullopt;
    if (!filename || filename->empty())
      throw fault(where + ".filename must be a non-empty string");
    // A name over 255 bytes is not quoted, which keeps the message short.
    if (std::string const why = fileNameFault(*filename); !why.empty())
      throw fault(where + ".filename " + why +
                  (filename->size() <= 255 ? ": " + jsonBytes(*filename).dump()
                                           : std::string()));
    if (x.contains("force") && !x["force"].is_boolean())
      throw fault(where + ".force must be true or false");
    // A missing "force" means false; a value of another type was refused just above.
    Item it{x["index"].get<Kiv::U32>(), std::move(*filename),
            x.value("force", false)};
    // The index is the key of an installation in the Config, so two items cannot share one.
    if (!indexes.insert(it.index).second)
      throw fault(where + ".index " + std::to_string(it.index) +
                  " appears twice");
    items.push_back(std::move(it));
  }

  // Only a fully valid file reaches the Config.
  config.extensionsDirIs(Kiv::String8(*dir));
  // Installations the Config held before must not survive beside those of the file.
  config.installationDelAll();
  for (auto const& it : items)
    config.installationIs(Kiv::String8(it.filename), it.index)
        ->forceIs(it.force);
  return true;
}

}  // namespace extmgr
