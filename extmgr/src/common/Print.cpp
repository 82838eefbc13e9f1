/*
 * Renders Status, Config, Info and Rpm entities in three forms: indented text, an aligned table
 * with one row per Info, and JSON. The functions for a whole Status walk down to its Infos and on
 * to their Rpms, passing both through the sorting helpers, so that their order in the output does
 * not hang on the model's iterators. Text and table quote or escape strings and spell enumerations
 * with word(), while JSON sends strings through jsonBytes and keeps the enumerator names.
 */
#include "common/Print.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "common/Text.h"

namespace extmgr {

using Extension::Info;
using Extension::Rpm;
using nlohmann::json;

namespace {

template <class S>
std::string quote(S const& s) {
  // Needs the extmgr:: prefix: in here the plain name finds this template first, and a string_view
  // has no view() to call.
  return extmgr::quote(s.view());
}
template <class S>
json bytes(S const& s) {
  // Model strings go to JSON this way because nlohmann's dump() throws by default on a string that
  // is not valid UTF-8.
  return jsonBytes(s.view());
}

// indent must not be negative: the cast would turn -1 into a huge length and the string
// constructor would throw.
std::ostream& line(std::ostream& os, int indent) {
  return os << std::string(static_cast<std::size_t>(indent), ' ');
}

template <class E>
std::string name(E v) {
  return Extension::stringValue(v).stdString();
}

// Escapes the file name and adds the generation after a slash, as in hello.rpm/1, so two
// generations of one file stay apart.
std::string keyText(Info const& info) {
  return escapeBytes(info.filename().view()) + "/" +
         std::to_string(info.generation());
}

// The pointers are borrowed from info, so the vector must not outlive the Rpms it holds. Names
// compare as raw bytes: B.rpm sorts before a.rpm.
std::vector<Rpm const*> sortedRpms(Info const& info) {
  std::vector<Rpm const*> v;
  for (auto it = info.rpmIter(); it; ++it) v.push_back(it.ptr());
  std::sort(v.begin(), v.end(), [](Rpm const* a, Rpm const* b) {
    return a->filename().view() < b->filename().view();
  });
  return v;
}

std::vector<std::string> installedNames(Info const& info) {
  std::vector<std::string> v;
  for (auto it = info.installedRpmIter(); it; ++it)
    v.push_back(it->rpm()->filename().stdString());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<Info const*> sortedInfos(Extension::Status const& status) {
  std::vector<Info const*> v;
  for (auto it = status.infoIter(); it; ++it) v.push_back(it.ptr());
  std::sort(v.begin(), v.end(),
            [](Info const* a, Info const* b) { return a->key() < b->key(); });
  return v;
}

// A description cut to its first line and a few words, unless o.full; the
// mark outside the quotes says how much was left out.
std::string description(Kiv::String8 const& d, PrintOptions const& o) {
  std::string_view v = d.view();
  if (o.full) return quote(d);
  // From the first line with text.
  std::size_t const skip = std::min(v.find_first_not_of(" \t\r\n"), v.size());
  // For a text of blanks only, find_first_not_of gives npos and min() turns it into v.size(), so
  // substr gets a valid start and the test below returns the text whole.
  std::size_t const n = shortPrefix(v.substr(skip), kShortDescription);
  if (skip + n >= v.size()) return quote(d);
  // Leading blanks count as left out: with 2 of them, 60 bytes shown and 100 in all, the mark says
  // 40 more bytes.
  return extmgr::quote(v.substr(skip, n)) + " (" +
         std::to_string(v.size() - n) + " more bytes; --full shows them)";
}

}  // namespace

char const* word(Info::Format v) {
  return v == Info::formatSwix ? "swix" : "rpm";
}

char const* word(Info::Presence v) {
  return v == Info::present ? "present" : "absent";
}

// The switch has no default label, so a compiler's switch warnings can point at a newly added
// enumerator; until it gets a case it reads as "not installed".
char const* word(Info::Status v) {
  switch (v) {
    case Info::installed:
      return "installed";
    case Info::forceInstalled:
      return "installed by force";
    case Info::notInstalled:
      break;
  }
  return "not installed";
}

char const* word(Extension::Status::InitializationStatus v) {
  switch (v) {
    case Extension::Status::inProgress:
      return "in progress";
    case Extension::Status::completed:
      return "completed";
    case Extension::Status::failed:
      return "failed";
    case Extension::Status::notInitialized:
      break;
  }
  return "not initialized";
}

// indent is the column of the heading line; attributes go two further in. Under a Status the Info
// heading is at 2, its attributes and Rpm headings at 4, and the Rpm attributes at 6.
void printText(std::ostream& os, Rpm const& r, int indent,
               PrintOptions const& o) {
  line(os, indent) << "rpm " << escapeBytes(r.filename().view()) << "\n";
  int const in = indent + 2;
  line(os, in) << "packageName: " << quote(r.packageName()) << "\n";
  line(os, in) << "version: " << quote(r.version()) << "\n";
  line(os, in) << "release: " << quote(r.release()) << "\n";
  line(os, in) << "vendor: " << quote(r.vendor()) << "\n";
  line(os, in) << "summary: " << quote(r.summary()) << "\n";
  line(os, in) << "description: " << description(r.description(), o) << "\n";
  line(os, in) << "url: " << quote(r.url()) << "\n";
  line(os, in) << "license: " << quote(r.license()) << "\n";
  line(os, in) << "installedSize: " << r.installedSize() << "\n";
}

void printText(std::ostream& os, Info const& info, int indent,
               PrintOptions const& o) {
  line(os, indent) << "info " << keyText(info) << "\n";
  int const in = indent + 2;
  line(os, in) << "filepath: " << quote(info.filepath()) << "\n";
  line(os, in) << "format: " << word(info.format()) << "\n";
  line(os, in) << "presence: " << word(info.presence()) << "\n";
  line(os, in) << "presenceDetail: " << quote(info.presenceDetail()) << "\n";
  line(os, in) << "status: " << word(info.status()) << "\n";
  line(os, in) << "statusDetail: " << quote(info.statusDetail()) << "\n";
  line(os, in) << "primaryRpm: " << quote(info.primaryRpm()) << "\n";
  for (Rpm const* r : sortedRpms(info)) printText(os, *r, in, o);
  for (auto const& n : installedNames(info))
    line(os, in) << "installedRpm: " << escapeBytes(n) << "\n";
}

void printText(std::ostream& os, Extension::Status const& status,
               PrintOptions const& o) {
  os << "status " << escapeBytes(status.name().view()) << "\n";
  os << "  initializationStatus: " << word(status.initializationStatus())
     << "\n";
  os << "  initializationStatusDetail: "
     << quote(status.initializationStatusDetail()) << "\n";
  for (Info const* i : sortedInfos(status)) printText(os, *i, 2, o);
}

void printText(std::ostream& os, Extension::Config const& config) {
  os << "config " << escapeBytes(config.name().view()) << "\n";
  os << "  extensionsDir: " << quote(config.extensionsDir()) << "\n";
  for (auto it = config.installationIter(); it; ++it) {
    os << "  installation " << it->index() << "\n";
    os << "    filename: " << quote(it->filename()) << "\n";
    os << "    force: " << (it->force() ? "true" : "false") << "\n";
  }
}

namespace {

// Joins name-version-release with commas, in order of rpm file name and not of package name, for
// example hello-1.0-1,hello-doc-1.0-1. Without an Rpm it gives a dash, so the column is not left
// blank.
std::string packagesText(Info const& info) {
  std::string out;
  for (Rpm const* r : sortedRpms(info))
    out += (out.empty() ? "" : ",") + escapeBytes(r->packageName().view()) +
           "-" + escapeBytes(r->version().view()) + "-" +
           escapeBytes(r->release().view());
  return out.empty() ? "-" : out;
}

}  // namespace

// Works in two passes, because a column's width is known only once its cells are built. The
// heading is row 0 and so takes part in the widths; a Status without Infos prints the heading
// alone.
void printList(std::ostream& os, Extension::Status const& status) {
  std::vector<std::vector<std::string>> rows = {
      {"FILE", "GEN", "FORMAT", "PRESENCE", "STATUS", "PACKAGES"}};
  for (Info const* i : sortedInfos(status))
    rows.push_back({escapeBytes(i->filename().view()),
                    std::to_string(i->generation()), word(i->format()),
                    word(i->presence()), word(i->status()), packagesText(*i)});
  std::vector<std::size_t> width(rows[0].size(), 0);
  // Widths in bytes: escaped names are ASCII but for valid UTF-8, which a
  // terminal shows narrower; a column is never too narrow.
  for (auto const& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c)
      width[c] = std::max(width[c], r[c].size());
  for (auto const& r : rows) {
    std::string l;
    for (std::size_t c = 0; c < r.size(); ++c) {
      l += r[c];
      // Pads to the column's width plus a gap of two: with a widest name of 9 bytes, a.rpm gets 9
      // - 5 + 2 = 6 blanks. The last cell gets none, so no padding trails the line.
      if (c + 1 < r.size()) l += std::string(width[c] - r[c].size() + 2, ' ');
    }
    os << l << "\n";
  }
}

json listJson(Extension::Status const& status) {
  // A plain json would start as null; json::array() makes a Status without Infos come out as [].
  json out = json::array();
  for (Info const* i : sortedInfos(status)) {
    json packages = json::array();
    for (Rpm const* r : sortedRpms(*i))
      packages.push_back({{"packageName", bytes(r->packageName())},
                          {"version", bytes(r->version())},
                          {"release", bytes(r->release())}});
    // Each inner pair starts with a string, which makes nlohmann::json build an object and not an
    // array of arrays.
    out.push_back({{"filename", bytes(i->filename())},
                   {"generation", i->generation()},
                   {"format", name(i->format())},
                   {"presence", name(i->presence())},
                   {"status", name(i->status())},
                   {"packages", std::move(packages)}});
  }
  return out;
}

// Takes no PrintOptions: JSON carries the whole description, even where the text form would cut
// it.
json toJson(Rpm const& r) {
  return {{"filename", bytes(r.filename())},
          {"packageName", bytes(r.packageName())},
          {"version", bytes(r.version())},
          {"release", bytes(r.release())},
          {"vendor", bytes(r.vendor())},
          {"summary", bytes(r.summary())},
          {"description", bytes(r.description())},
          {"url", bytes(r.url())},
          {"license", bytes(r.license())},
          {"installedSize", r.installedSize()}};
}

// "rpm" holds a full object per Rpm, while "installedRpm" holds file names only; both are sorted
// by file name.
json toJson(Info const& info) {
  json rpms = json::array();
  for (Rpm const* r : sortedRpms(info)) rpms.push_back(toJson(*r));
  json installed = json::array();
  for (auto const& n : installedNames(info)) installed.push_back(jsonBytes(n));
  return {{"filename", bytes(info.filename())},
          {"generation", info.generation()},
          {"filepath", bytes(info.filepath())},
          {"format", name(info.format())},
          {"presence", name(info.presence())},
          {"presenceDetail", bytes(info.presenceDetail())},
          {"status", name(info.status())},
          {"statusDetail", bytes(info.statusDetail())},
          {"primaryRpm", bytes(info.primaryRpm())},
          {"rpm", std::move(rpms)},
          {"installedRpm", std::move(installed)}};
}

// Nested objects come from the other toJson overloads, so a field added to Info or Rpm there shows
// up here too, but not in listJson, which picks its own fields.
json toJson(Extension::Status const& status) {
  json infos = json::array();
  for (Info const* i : sortedInfos(status)) infos.push_back(toJson(*i));
  return {{"name", bytes(status.name())},
          {"initializationStatus", name(status.initializationStatus())},
          {"initializationStatusDetail",
           bytes(status.initializationStatusDetail())},
          {"info", std::move(infos)}};
}

json toJson(Extension::Config const& config) {
  json inst = json::array();
  for (auto it = config.installationIter(); it; ++it)
    inst.push_back({{"index", it->index()},
                    {"filename", bytes(it->filename())},
                    {"force", it->force()}});
  return {{"name", bytes(config.name())},
          {"extensionsDir", bytes(config.extensionsDir())},
          {"installation", std::move(inst)}};
}

}  // namespace extmgr
