// Reads a recorded attribute-log byte stream (what a connection received,
// as `--record` writes it) and prints one line per message: the header
// fields, then what the message means. Entity ids are followed from the
// declarations and member instantiations in the stream itself, so every
// entity is named by its path ("status.info[hello.rpm/1]") and its type
// from the type registry (KivType::typeNode); attribute names come from
// the type's attribute list, and enumeration values are named by their
// type object. Ids the stream never introduced stay numbers.
#pragma once

#include <iosfwd>
#include <string_view>

namespace extmgr {

struct LogSummary {
  unsigned long long messages = 0;
  // Frames that could not be read (too short for a header, bad values).
  unsigned long long malformed = 0;
  // Bytes after the last whole frame: the recording stopped inside one.
  unsigned long long trailingBytes = 0;
};

LogSummary printLog(std::string_view bytes, std::ostream& out);

}  // namespace extmgr
