/*
 * Turns byte strings into valid UTF-8 text or JSON and back. sequenceAt alone judges validity: the
 * scanning loops advance by the length it returns, and on 0 they handle a single byte and try
 * again at the next. escapeBytes and unescapeBytes must change together, and so must jsonBytes and
 * bytesFromJson, which build on them.
 */
#include "common/Text.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace extmgr {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 (overlong forms,
// surrogates and code points past U+10FFFF are not valid).
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  auto const b = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  unsigned char const c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte's range depends on the lead byte: e0 80 80 fails because 80 is below a0,
  // ed a0 80 because a0 is above 9f.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must precede b(1), or a sequence cut short would be read past the end.
  if (s.size() - i < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  return n;
}

void hexByte(std::string& out, unsigned char c) {
  static char const digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t const n = sequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escapeBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto const c = static_cast<unsigned char>(s[i]);
    std::size_t const n = sequenceAt(s, i);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      hexByte(out, c);
      ++i;
    } else {
      // Doubled so that a literal \x41 in the input is not read back as the byte A.
      if (c == '\\') out += '\\';
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> unescapeBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    // i + 3 is the last hex digit, so a tail such as \x4 is refused.
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    int const h = hexValue(s[i + 2]), l = hexValue(s[i + 3]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 3;
  }
  return out;
}

std::string quote(std::string_view s) {
  // dump() throws on invalid UTF-8 by default, so only valid text reaches it, here and in flush.
  if (isUtf8(s)) return nlohmann::json(std::string(s)).dump();
  // JSON's quoting for each valid run; \xHH between them.
  std::string out = "\"";
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    if (end == run) return;
    std::string const q =
        nlohmann::json(std::string(s.substr(run, end - run))).dump();
    // Drops the quotes dump() adds: ab comes back as four characters, of which the middle two are
    // kept.
    out.append(q, 1, q.size() - 2);
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t const n = sequenceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    flush(i);
    hexByte(out, static_cast<unsigned char>(s[i]));
    run = ++i;
  }
  flush(s.size());
  return out + "\"";
}

std::size_t shortPrefix(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  // n counts characters, i bytes. The minimum of 1 keeps the loop moving past an invalid byte.
  for (std::size_t n = 0; i < s.size() && n < chars && s[i] != '\n'; ++n)
    i += std::max<std::size_t>(sequenceAt(s, i), 1);
  return i;
}

std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next visible character, so leading and
      // trailing runs vanish.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

nlohmann::json jsonBytes(std::string_view s) {
  if (isUtf8(s)) return std::string(s);
  return nlohmann::json{{"bytes", escapeBytes(s)}};
}

std::optional<std::string> bytesFromJson(nlohmann::json const& j) {
  // Taken as it stands: backslashes are escapes only in the object form.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() && j.size() == 1 && j.contains("bytes") &&
      j["bytes"].is_string())
    return unescapeBytes(j["bytes"].get_ref<std::string const&>());
  return std::nullopt;
}

}  // namespace extmgr
