// Strings of the model are bytes: package headers and file names need not
// be UTF-8. Output must be valid UTF-8 and lossless, so what is not UTF-8
// is escaped here, in one way for every command.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace extmgr {

bool isUtf8(std::string_view s);

// The bytes as valid UTF-8 text on one line: `\` as `\\`, control
// characters and every byte that is not part of a valid UTF-8 sequence as
// `\xHH`. Used where a name is printed bare (keys, summaries, paths).
std::string escapeBytes(std::string_view s);
// The inverse of escapeBytes; nullopt for text it cannot have written.
std::optional<std::string> unescapeBytes(std::string_view s);

// The text form's quoted string: JSON's quoting, and `\xHH` for a byte
// that is not part of a valid UTF-8 sequence.
std::string quote(std::string_view s);

// Bytes of the prefix of `s` up to its first newline and at most `chars`
// characters (a byte that is not UTF-8 counts as one), never inside a
// UTF-8 sequence.
std::size_t shortPrefix(std::string_view s, std::size_t chars);

// An error's text as one detail: runs of white space (newlines and tabs
// included) as one space, none at the ends.
std::string oneLine(std::string_view s);

// A JSON value holding the bytes: the string itself when it is UTF-8,
// else {"bytes": escapeBytes(s)}.
nlohmann::json jsonBytes(std::string_view s);
// The inverse of jsonBytes; nullopt when `j` is neither form.
std::optional<std::string> bytesFromJson(nlohmann::json const& j);

}  // namespace extmgr
