/*
 * Renders the extension model as indented text or as JSON, with one overload for each kind of
 * entity in either form. The Status overloads call those for Info, which call those for Rpm, so a
 * single call prints the whole tree. Both forms draw on the same helpers for sorted lists and
 * enumeration names, which keeps their order and wording alike. Nothing here changes the model.
 */
#include "Print.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

namespace extmgr {

using Extension::Info;
using Extension::Rpm;
using nlohmann::json;

namespace {

// Lets the JSON library add the quotes and escapes, so a line break in a value comes out as \n.
// The text must be valid UTF-8, as dump() throws on other bytes by default.
std::string quote(Kiv::String8 const& s) { return json(s.stdString()).dump(); }

// Writes only the indentation and returns the stream; the caller adds the text and the newline. A
// negative indent would turn into a huge length in the cast.
std::ostream& line(std::ostream& os, int indent) {
  return os << std::string(static_cast<std::size_t>(indent), ' ');
}

// Works for any enumeration that has a stringValue() overload, so text and JSON use the same
// words.
template <class E>
std::string name(E v) {
  return Extension::stringValue(v).stdString();
}

// The pointers are borrowed from info and serve only while it stays unchanged.
std::vector<Rpm const*> sortedRpms(Info const& info) {
  std::vector<Rpm const*> v;
  for (auto it = info.rpmIter(); it; ++it) v.push_back(it.ptr());
  std::sort(v.begin(), v.end(), [](Rpm const* a, Rpm const* b) {
    return a->filename().view() < b->filename().view();
  });
  return v;
}

// Returns copies of the names, which toJson() can place directly into an array. The order is by
// bytes, so "a10.rpm" comes before "a9.rpm".
std::vector<std::string> installedNames(Info const& info) {
  std::vector<std::string> v;
  for (auto it = info.installedRpmIter(); it; ++it)
    v.push_back(it->rpm()->filename().stdString());
  std::sort(v.begin(), v.end());
  return v;
}

// Sorts by the whole key and not just the filename, because one filename can have several
// generations.
std::vector<Info const*> sortedInfos(Extension::Status const& status) {
  std::vector<Info const*> v;
  for (auto it = status.infoIter(); it; ++it) v.push_back(it.ptr());
  std::sort(v.begin(), v.end(),
            [](Info const* a, Info const* b) { return a->key() < b->key(); });
  return v;
}

}  // namespace

// The header goes at the given indent and the attributes two deeper: indent 4 puts "rpm" at column
// 4 and "version" at column 6.
void printText(std::ostream& os, Rpm const& r, int indent) {
  line(os, indent) << "rpm " << r.filename().view() << "\n";
  int const in = indent + 2;
  line(os, in) << "packageName: " << quote(r.packageName()) << "\n";
  line(os, in) << "version: " << quote(r.version()) << "\n";
  line(os, in) << "release: " << quote(r.release()) << "\n";
  line(os, in) << "vendor: " << quote(r.vendor()) << "\n";
  line(os, in) << "summary: " << quote(r.summary()) << "\n";
  line(os, in) << "description: " << quote(r.description()) << "\n";
  line(os, in) << "url: " << quote(r.url()) << "\n";
  line(os, in) << "license: " << quote(r.license()) << "\n";
  line(os, in) << "installedSize: " << r.installedSize() << "\n";
}

void printText(std::ostream& os, Info const& info, int indent) {
  // The generation tells apart entries that share a filename.
  line(os, indent) << "info " << info.filename().view() << "/"
                   << info.generation() << "\n";
  int const in = indent + 2;
  line(os, in) << "filepath: " << quote(info.filepath()) << "\n";
  line(os, in) << "format: " << name(info.format()) << "\n";
  line(os, in) << "presence: " << name(info.presence()) << "\n";
  line(os, in) << "presenceDetail: " << quote(info.presenceDetail()) << "\n";
  line(os, in) << "status: " << name(info.status()) << "\n";
  line(os, in) << "statusDetail: " << quote(info.statusDetail()) << "\n";
  line(os, in) << "primaryRpm: " << quote(info.primaryRpm()) << "\n";
  // Passes the deeper indent, so each package block lines up with the attributes of its info.
  for (Rpm const* r : sortedRpms(info)) printText(os, *r, in);
  // Names alone suffice here; the package attributes are printed in the "rpm" blocks.
  for (auto const& n : installedNames(info))
    line(os, in) << "installedRpm: " << n << "\n";
}

void printText(std::ostream& os, Extension::Status const& status) {
  os << "status " << status.name().view() << "\n";
  os << "  initializationStatus: " << name(status.initializationStatus()) << "\n";
  os << "  initializationStatusDetail: "
     << quote(status.initializationStatusDetail()) << "\n";
  // The infos start at indent 2, level with the status attributes above them.
  for (Info const* i : sortedInfos(status)) printText(os, *i, 2);
}

void printText(std::ostream& os, Extension::Config const& config) {
  os << "config " << config.name().view() << "\n";
  os << "  extensionsDir: " << quote(config.extensionsDir()) << "\n";
  // Installations appear in the order the iterator yields them.
  for (auto it = config.installationIter(); it; ++it) {
    os << "  installation " << it->index() << "\n";
    os << "    filename: " << quote(it->filename()) << "\n";
    // Spelled out because a stream prints a bool as 1 or 0 by default.
    os << "    force: " << (it->force() ? "true" : "false") << "\n";
  }
}

// Takes the raw strings and not quote(): the library escapes them when the result is dumped, and
// quoting here would escape them twice.
json toJson(Rpm const& r) {
  return {{"filename", r.filename().stdString()},
          {"packageName", r.packageName().stdString()},
          {"version", r.version().stdString()},
          {"release", r.release().stdString()},
          {"vendor", r.vendor().stdString()},
          {"summary", r.summary().stdString()},
          {"description", r.description().stdString()},
          {"url", r.url().stdString()},
          {"license", r.license().stdString()},
          {"installedSize", r.installedSize()}};
}

json toJson(Info const& info) {
  // Starts as an explicit array, so an info without packages gives [] and not null.
  json rpms = json::array();
  for (Rpm const* r : sortedRpms(info)) rpms.push_back(toJson(*r));
  return {{"filename", info.filename().stdString()},
          {"generation", info.generation()},
          {"filepath", info.filepath().stdString()},
          {"format", name(info.format())},
          {"presence", name(info.presence())},
          {"presenceDetail", info.presenceDetail().stdString()},
          {"status", name(info.status())},
          {"statusDetail", info.statusDetail().stdString()},
          {"primaryRpm", info.primaryRpm().stdString()},
          {"rpm", std::move(rpms)},
          {"installedRpm", installedNames(info)}};
}

json toJson(Extension::Status const& status) {
  // An empty status likewise yields an empty "info" array.
  json infos = json::array();
  for (Info const* i : sortedInfos(status)) infos.push_back(toJson(*i));
  return {{"name", status.name().stdString()},
          {"initializationStatus", name(status.initializationStatus())},
          {"initializationStatusDetail",
           status.initializationStatusDetail().stdString()},
          {"info", std::move(infos)}};
}

json toJson(Extension::Config const& config) {
  // Each element carries its index as a field, so a reader need not infer it from the array
  // position, which can differ when indexes have gaps.
  json inst = json::array();
  for (auto it = config.installationIter(); it; ++it)
    inst.push_back({{"index", it->index()},
                    {"filename", it->filename().stdString()},
                    {"force", it->force()}});
  return {{"name", config.name().stdString()},
          {"extensionsDir", config.extensionsDir().stdString()},
          {"installation", std::move(inst)}};
}

}  // namespace extmgr
