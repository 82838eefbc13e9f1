// Text and JSON forms of the model, shared by every command that prints
// it (scan now; show and watch on replicated copies later). Collections are
// printed sorted by key so two copies of the same state print the same.
//
// Text: one attribute per line, "name: value", nested entities indented by
// two spaces under a "<kind> <key>" line. Strings are JSON-quoted so that
// newlines and quotes stay on one line; enumerations are bare names.
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "ExtensionMgr/model/Model.h"

namespace extmgr {

void printText(std::ostream& os, Extension::Status const& status);
void printText(std::ostream& os, Extension::Config const& config);
void printText(std::ostream& os, Extension::Info const& info, int indent);
void printText(std::ostream& os, Extension::Rpm const& rpm, int indent);

nlohmann::json toJson(Extension::Status const& status);
nlohmann::json toJson(Extension::Config const& config);
nlohmann::json toJson(Extension::Info const& info);
nlohmann::json toJson(Extension::Rpm const& rpm);

}  // namespace extmgr
