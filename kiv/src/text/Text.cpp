/*
 * Writes values as text and reads them back. The valueToStrep overloads write; the sequenceToValue
 * overloads read from `it` up to `end`, leave `it` just past what they used, and raise a range
 * error naming the column on bad input. Their last pointer parameter is never read and only
 * selects the overload. Strings are written in the quoted form that the string reader accepts, so
 * they survive a round trip. dectol is the lenient reader: it clamps and never throws on bad
 * digits.
 */
#include "Kiv/Text.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

namespace Kiv {

// Works in two passes: the first only measures, the second writes into a buffer of the right size.
String8 format(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf uses up `args`, so the second pass needs its own copy, taken beforehand.
  // Each copy needs a va_end, also on the throwing path.
  va_copy(again, args);
  int const n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    throwInternalException("format: invalid format string");
  }
  // n leaves out the terminating zero that vsnprintf writes. A 14-character result needs 15 bytes,
  // and the resize below drops the last one.
  std::string buf(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(buf.data(), buf.size(), fmt, again);
  va_end(again);
  buf.resize(static_cast<std::size_t>(n));
  return String8(buf);
}

namespace {

using It = String8::IteratorConst;

// Also bounded by the iterator's own string, so a mismatched end cannot make
// a reader step outside the text.
bool more(It const& it, It const& end) {
  return it.position() < end.position() && !it.atEnd();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <class T>
String8 integerStrep(T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room. It writes no terminator, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return String8(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Escapes only the quote and the backslash, the two escapes the reader knows: it's becomes
// 'it\'s'.
String8 quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '\'';
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return String8(out);
}

[[noreturn]] void fail(char const* what, It const& it) {
  throwRangeException(format("%s at column %u", what, it.position()));
}

template <class T>
T readInteger(It& it, It const& end, char const* typeName) {
  using Wide = unsigned long long;
  bool negative = false;
  // For an unsigned T a minus sign is not consumed and fails below as a non-digit.
  if constexpr (std::is_signed_v<T>) {
    if (more(it, end) && *it == '-') {
      negative = true;
      ++it;
    }
  }
  if (!more(it, end) || !isDigit(*it)) fail("expected a decimal number", it);
  // The negative range reaches one further: for a 32-bit int the limit is 2147483648 with a sign
  // and 2147483647 without.
  Wide const limit = negative
                         ? static_cast<Wide>(std::numeric_limits<T>::max()) + 1
                         : static_cast<Wide>(std::numeric_limits<T>::max());
  Wide acc = 0;
  while (more(it, end) && isDigit(*it)) {
    Wide const d = static_cast<Wide>(*it - '0');
    // Tests acc * 10 + d > limit without overflowing. With limit 2147483647 and acc 214748364, a 7
    // gives 214748364 and passes, while an 8 gives 214748363 and throws.
    if (acc > (limit - d) / 10)
      throwRangeException(format("value out of range for %s at column %u",
                                 typeName, it.position()));
    acc = acc * 10 + d;
    ++it;
  }
  // "-0" has to leave here, since acc - 1 below would wrap around.
  if (!negative || acc == 0) return static_cast<T>(acc);
  // acc - 1 fits T, so this reaches the minimum without overflow.
  return static_cast<T>(-static_cast<long long>(acc - 1) - 1);
}

}  // namespace

String8 valueToStrep(int v) { return integerStrep(v); }
String8 valueToStrep(unsigned v) { return integerStrep(v); }
String8 valueToStrep(long v) { return integerStrep(v); }
String8 valueToStrep(unsigned long v) { return integerStrep(v); }
String8 valueToStrep(long long v) { return integerStrep(v); }
String8 valueToStrep(unsigned long long v) { return integerStrep(v); }
String8 valueToStrep(String8 const& v) { return quoted(v.view()); }
String8 valueToStrep(Name const& v) { return quoted(v.view()); }
// A null pointer is written like an empty string, as ''.
String8 valueToStrep(char const* v) { return quoted(v ? v : ""); }

// Reads either a quoted string or a bare word that runs to the next blank. Quotes and backslashes
// inside a bare word are ordinary characters.
String8 sequenceToValue(It& it, It const& end, String8*) {
  if (!more(it, end)) fail("no string to read", it);
  std::string out;
  if (*it != '\'') {
    while (more(it, end) && !isBlank(*it)) {
      out += *it;
      ++it;
    }
    // Reached when the first character is blank: leading blanks are not skipped.
    if (out.empty()) fail("no string to read", it);
    return String8(out);
  }
  // Kept so that an unterminated string is reported at its opening quote, not at the end of the
  // text.
  U32 const start = it.position();
  ++it;
  for (;;) {
    if (!more(it, end))
      throwRangeException(
          format("unterminated string starting at column %u", start));
    char c = *it;
    // An escaped quote never gets to this test, because the branch below consumes it together with
    // its backslash.
    if (c == '\'') break;
    if (c == '\\') {
      ++it;
      if (!more(it, end)) fail("backslash at end of string", it);
      c = *it;
      if (c != '\'' && c != '\\') fail("invalid escape in string", it);
    }
    out += c;
    ++it;
  }
  // Steps past the closing quote. Unlike an empty bare word, '' is valid and gives an empty
  // string.
  ++it;
  return String8(out);
}

Name sequenceToValue(It& it, It const& end, Name*) {
  return Name(sequenceToValue(it, end, static_cast<String8*>(nullptr)));
}

// Matches a prefix only, and whatever follows the word is left for the caller.
bool sequenceToValue(It& it, It const& end, bool*) {
  if (more(it, end)) {
    std::string_view const rest = it.rest(end);
    if (rest.starts_with("true")) {
      it += 4;
      return true;
    }
    if (rest.starts_with("false")) {
      it += 5;
      return false;
    }
  }
  fail("expected true or false", it);
}

int sequenceToValue(It& it, It const& end, int*) {
  return readInteger<int>(it, end, "int");
}
unsigned sequenceToValue(It& it, It const& end, unsigned*) {
  return readInteger<unsigned>(it, end, "unsigned");
}
long sequenceToValue(It& it, It const& end, long*) {
  return readInteger<long>(it, end, "long");
}
unsigned long sequenceToValue(It& it, It const& end, unsigned long*) {
  return readInteger<unsigned long>(it, end, "unsigned long");
}
long long sequenceToValue(It& it, It const& end, long long*) {
  return readInteger<long long>(it, end, "long long");
}
unsigned long long sequenceToValue(It& it, It const& end, unsigned long long*) {
  return readInteger<unsigned long long>(it, end, "unsigned long long");
}

long dectol(It& it, It const& end) {
  using Wide = unsigned long long;
  // Works on a copy, so without a digit `it` stays put, even after a lone minus. That is how a
  // caller can tell "no number" from a real 0.
  It p = it;
  bool negative = false;
  if (more(p, end) && *p == '-') {
    negative = true;
    ++p;
  }
  if (!more(p, end) || !isDigit(*p)) return 0;
  Wide const limit =
      static_cast<Wide>(std::numeric_limits<long>::max()) + (negative ? 1 : 0);
  Wide acc = 0;
  while (more(p, end) && isDigit(*p)) {
    Wide const d = static_cast<Wide>(*p - '0');
    // Once clamped, acc stays at the limit while the remaining digits are still consumed.
    acc = acc > (limit - d) / 10 ? limit : acc * 10 + d;
    ++p;
  }
  it = p;
  if (!negative || acc == 0) return static_cast<long>(acc);
  // Negating acc - 1 first reaches the minimum of long without overflow.
  return -static_cast<long>(acc - 1) - 1;
}

}  // namespace Kiv
