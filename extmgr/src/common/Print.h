// Text and JSON forms of the model, shared by every command that prints
// it (scan now; show and watch on replicated copies later). Collections are
// printed sorted by key so two copies of the same state print the same.
//
// Text: one attribute per line, "name: value", nested entities indented by
// two spaces under a "<kind> <key>" line. Strings are quoted (Text.h) so
// that newlines and quotes stay on one line; enumerations are the words of
// word() below. JSON keeps the model's enumerator names, and strings that
// are not UTF-8 in the form of jsonBytes.
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ExtensionMgr/model/Model.h"

namespace extmgr {

struct PrintOptions {
  // Long descriptions are cut to their first line, at most
  // kShortDescription characters, unless full.
  bool full = true;
};
constexpr std::size_t kShortDescription = 60;

// Enumeration values as a reader says them ("rpm", "not installed").
char const* word(Extension::Info::Format v);
char const* word(Extension::Info::Presence v);
char const* word(Extension::Info::Status v);
char const* word(Extension::Status::InitializationStatus v);

void printText(std::ostream& os, Extension::Status const& status,
               PrintOptions const& o = {});
void printText(std::ostream& os, Extension::Config const& config);
void printText(std::ostream& os, Extension::Info const& info, int indent,
               PrintOptions const& o = {});
void printText(std::ostream& os, Extension::Rpm const& rpm, int indent,
               PrintOptions const& o = {});

// One line per extension file (Info): name, generation, format, presence,
// status and packages, under a heading line, columns aligned.
void printList(std::ostream& os, Extension::Status const& status);
nlohmann::json listJson(Extension::Status const& status);

nlohmann::json toJson(Extension::Status const& status);
nlohmann::json toJson(Extension::Config const& config);
nlohmann::json toJson(Extension::Info const& info);
nlohmann::json toJson(Extension::Rpm const& rpm);

}  // namespace extmgr
