#include "agent/Log.h"

#include <atomic>
#include <cstdio>

namespace extmgr {

namespace {
// Installer threads may log beside the event loop.
std::atomic<LogLevel> gLevel{LogLevel::info};
}  // namespace

void logLevelIs(LogLevel level) {
  gLevel.store(level, std::memory_order_relaxed);
}

bool logs(LogLevel level) {
  return level <= gLevel.load(std::memory_order_relaxed);
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  if (name == "error") return LogLevel::error;
  if (name == "warning") return LogLevel::warning;
  if (name == "info") return LogLevel::info;
  if (name == "debug") return LogLevel::debug;
  return std::nullopt;
}

void logLine(LogLevel level, std::string const& text) {
  if (!logs(level)) return;
  // One write per line, so lines of two threads never interleave.
  std::string const line = "extmgr: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace extmgr
