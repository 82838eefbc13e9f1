/*
 * Converts a desired Config between JSON text, the Desired struct and the agent's Config, and
 * makes the agent's Config match it. parseDesired() accepts a value whole or throws, so the other
 * functions can rely on unique indices and file names in what it returns. impossible() only reads
 * and explains why a device cannot comply, while enforce() does the writing. The operator's side
 * edits a Desired with wantInstalled() and wantRemoved() and turns it back into text with
 * toText().
 */
#include "fleet/Desired.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "client/Client.h"
#include "common/Sys.h"

namespace extmgr::fleet {

namespace {

using nlohmann::json;

// Counted in bytes of the raw text; a value of exactly 65536 bytes still passes.
constexpr std::size_t kMaxValue = 64 * 1024;

[[noreturn]] void bad(std::string const& why) { throw Error(why); }

// Each branch tests name and type together, so a known member of the wrong type ends in the same
// refusal as an unknown one. "force" may be left out and is then false.
DesiredInstall installOf(json const& j, std::size_t at) {
  std::string const where = "installation " + std::to_string(at);
  if (!j.is_object()) bad(where + " is not an object");
  DesiredInstall d;
  bool haveIndex = false, haveFile = false;
  for (auto const& [k, v] : j.items()) {
    if (k == "filename" && v.is_string()) {
      d.filename = v.get<std::string>();
      haveFile = true;
    } else if (k == "index" && v.is_number_unsigned() &&
               v.get<std::uint64_t>() <= UINT32_MAX) {
      // The range was checked on the 64-bit value, so 4294967296 is refused instead of being cut
      // down to index 0.
      d.index = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      haveIndex = true;
    } else if (k == "force" && v.is_boolean()) {
      d.force = v.get<bool>();
    } else {
      bad(where + ": unexpected or malformed \"" + k + "\"");
    }
  }
  if (!haveFile || !haveIndex) bad(where + " needs \"filename\" and \"index\"");
  // A JSON string can carry a NUL through an escape, so that is tested along with slashes and the
  // two directory names.
  if (d.filename.empty() || d.filename == "." || d.filename == ".." ||
      d.filename.find('/') != std::string::npos ||
      d.filename.find('\0') != std::string::npos)
    bad(where + ": \"" + d.filename + "\" is not a file name");
  return d;
}

}  // namespace

Desired parseDesired(std::string_view text) {
  if (text.size() > kMaxValue)
    bad("the value is " + std::to_string(text.size()) + " bytes, over " +
        std::to_string(kMaxValue));
  // The last argument turns exceptions off; a syntax error gives a discarded value instead.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) bad("the value is not JSON (or not UTF-8)");
  if (!j.is_object()) bad("the value is not a JSON object");
  Desired d;
  for (auto const& [k, v] : j.items()) {
    if (k == "extensionsDir" && v.is_string()) {
      std::string dir = v.get<std::string>();
      if (dir.empty() || dir[0] != '/')
        bad("extensionsDir is not an absolute path");
      d.extensionsDir = std::move(dir);
    } else if (k == "installation" && v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        d.installations.push_back(installOf(v[i], i));
    } else {
      bad("unexpected or malformed \"" + k + "\"");
    }
  }
  // enforce() looks entries up by index, so with a repeated index it would find only the first of
  // them.
  std::set<std::uint32_t> indices;
  std::set<std::string> files;
  for (auto const& i : d.installations) {
    if (!indices.insert(i.index).second)
      bad("index " + std::to_string(i.index) + " is named twice");
    if (!files.insert(i.filename).second)
      bad("\"" + i.filename + "\" is named twice");
  }
  // Desired compares its vector element by element, so a fixed order makes equality independent of
  // how the operator listed the entries. desiredOf() sorts the same way.
  std::sort(d.installations.begin(), d.installations.end(),
            [](auto const& a, auto const& b) { return a.index < b.index; });
  return d;
}

// Writes "force" for each entry even when it is false, and leaves extensionsDir out when it is not
// set.
std::string toText(Desired const& d) {
  json inst = json::array();
  for (auto const& i : d.installations)
    inst.push_back(
        {{"index", i.index}, {"filename", i.filename}, {"force", i.force}});
  json j = {{"installation", std::move(inst)}};
  if (d.extensionsDir) j["extensionsDir"] = *d.extensionsDir;
  return j.dump();
}

Desired desiredOf(Extension::Config const& c) {
  Desired d;
  for (auto it = c.installationIter(); it; ++it)
    d.installations.push_back(
        {it->filename().stdString(), it->index(), it->force()});
  std::sort(d.installations.begin(), d.installations.end(),
            [](auto const& a, auto const& b) { return a.index < b.index; });
  // Set in every result, so it differs from a Desired that names no directory even when the
  // installations agree.
  d.extensionsDir = c.extensionsDir().stdString();
  return d;
}

// Reports the first file that fails the check, whether or not it is already installed under the
// current Config.
std::string impossible(Desired const& d, Extension::Config const& c,
                       Extension::Status const& s) {
  // Another directory's files are not known here until the agent scans it.
  if (d.extensionsDir && *d.extensionsDir != c.extensionsDir().stdString())
    return {};
  for (auto const& i : d.installations) {
    Kiv::Ptr<Extension::Info> info = latestInfo(s, i.filename);
    if (!info || info->presence() != Extension::Info::present)
      return "no file \"" + i.filename +
             "\" in the device's extensions directory";
  }
  return {};
}

// Deletes first, then adds or adjusts, then sets the directory. For example, with 1:a and 2:b in
// place and 1:a and 3:b wanted, index 2 is deleted and 3 is created. Fields that already match are
// not written, so a second call with the same input returns false.
bool enforce(Desired const& d, Extension::Config& c) {
  bool changed = false;
  std::vector<Kiv::U32> gone;
  for (auto it = c.installationIter(); it; ++it) {
    auto const want =
        std::find_if(d.installations.begin(), d.installations.end(),
                     [&](auto const& i) { return i.index == it->index(); });
    // A different file name at the same index counts as gone too: the entry is deleted here and
    // created anew below, not renamed.
    if (want == d.installations.end() ||
        want->filename != it->filename().view())
      gone.push_back(it->index());
  }
  // Deleted after the loop so that the iterator does not walk a collection that is changing under
  // it.
  for (Kiv::U32 i : gone) c.installationDel(i);
  changed = !gone.empty();
  for (auto const& i : d.installations) {
    // An entry found here already has the right file name, as the others were deleted above, so
    // only force can differ.
    Kiv::Ptr<Extension::InstallationConfig> at = c.installation(i.index);
    if (!at) {
      c.installationIs(Kiv::String8(i.filename), i.index)->forceIs(i.force);
      changed = true;
    } else if (at->force() != i.force) {
      at->forceIs(i.force);
      changed = true;
    }
  }
  // Without a wanted directory the current one stays as it is.
  if (d.extensionsDir && c.extensionsDir().view() != *d.extensionsDir) {
    c.extensionsDirIs(Kiv::String8(*d.extensionsDir));
    changed = true;
  }
  return changed;
}

// A file already named keeps its index and only its force changes. A new one goes after the
// highest index, without filling gaps: 1 and 4 in use give 5, and an empty list gives 1.
void wantInstalled(Desired& d, std::string const& file, bool force) {
  std::uint32_t next = 1;
  for (auto& i : d.installations) {
    if (i.filename == file) {
      i.force = force;
      return;
    }
    next = std::max(next, i.index + 1);
  }
  d.installations.push_back({file, next, force});
}

// A file that is not named leaves `d` unchanged and is no error.
void wantRemoved(Desired& d, std::string const& file) {
  std::erase_if(d.installations,
                [&](auto const& i) { return i.filename == file; });
}

}  // namespace extmgr::fleet
