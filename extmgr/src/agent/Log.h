// The agent's log: one line per event on standard error, "extmgr: ...",
// filtered by level (`extmgr agent --log-level`, -q, -v).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace extmgr {

enum class LogLevel { error, warning, info, debug };

void logLevelIs(LogLevel level);
bool logs(LogLevel level);
// "error", "warning", "info", "debug"; nullopt for anything else.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// Writes "extmgr: <text>" when the level is on.
void logLine(LogLevel level, std::string const& text);

}  // namespace extmgr
