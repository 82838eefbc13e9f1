// Text conversion: printf-style formatting, the text forms of the built-in
// values (valueToStrep) and the readers that parse them back
// (sequenceToValue, strepToValue, dectol).
//
// String syntax: a string is written between single quotes; a single quote or
// a backslash inside is preceded by a backslash, and every other byte stands
// for itself. The reader also takes an unquoted token: a non-empty run of
// characters up to the first blank (space, tab, CR, LF, FF, VT) or the end.
// Integers are plain decimal, bools are true and false, both unquoted.
#pragma once

#include <concepts>

#include "Kiv/BitReverse.h"
#include "Kiv/Exception.h"
#include "Kiv/Export.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

KIV_EXPORT String8 format(char const* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// ---- Writing

// Constrained to bool itself: a plain bool overload would also take every
// pointer, string literals included.
template <class B>
requires std::same_as<B, bool> String8 valueToStrep(B v) {
  return String8(v ? "true" : "false");
}
KIV_EXPORT String8 valueToStrep(int v);
KIV_EXPORT String8 valueToStrep(unsigned v);
KIV_EXPORT String8 valueToStrep(long v);
KIV_EXPORT String8 valueToStrep(unsigned long v);
KIV_EXPORT String8 valueToStrep(long long v);
KIV_EXPORT String8 valueToStrep(unsigned long long v);
KIV_EXPORT String8 valueToStrep(String8 const& v);
KIV_EXPORT String8 valueToStrep(Name const& v);
KIV_EXPORT String8 valueToStrep(char const* v);

// ---- Reading. Each reader starts at `it`, never looks at `end` or beyond,
// and leaves `it` after what it consumed. Malformed text raises
// RangeException; `it` then stands where the reader found the fault. The
// pointer argument only selects the overload.

KIV_EXPORT String8 sequenceToValue(String8::IteratorConst& it,
                                   String8::IteratorConst const& end, String8*);
KIV_EXPORT Name sequenceToValue(String8::IteratorConst& it,
                                String8::IteratorConst const& end, Name*);
KIV_EXPORT bool sequenceToValue(String8::IteratorConst& it,
                                String8::IteratorConst const& end, bool*);
// Integers: an optional '-' (signed types only) and at least one digit. A
// value that does not fit the type raises RangeException.
KIV_EXPORT int sequenceToValue(String8::IteratorConst& it,
                               String8::IteratorConst const& end, int*);
KIV_EXPORT unsigned sequenceToValue(String8::IteratorConst& it,
                                    String8::IteratorConst const& end,
                                    unsigned*);
KIV_EXPORT long sequenceToValue(String8::IteratorConst& it,
                                String8::IteratorConst const& end, long*);
KIV_EXPORT unsigned long sequenceToValue(String8::IteratorConst& it,
                                         String8::IteratorConst const& end,
                                         unsigned long*);
KIV_EXPORT long long sequenceToValue(String8::IteratorConst& it,
                                     String8::IteratorConst const& end,
                                     long long*);
KIV_EXPORT unsigned long long sequenceToValue(String8::IteratorConst& it,
                                              String8::IteratorConst const& end,
                                              unsigned long long*);

// Lenient decimal reader: an optional '-' and the digits that follow. With no
// digit it returns 0 and consumes nothing (not even the '-'). A value beyond
// the range of long saturates at LONG_MAX or LONG_MIN; all digits are still
// consumed.
KIV_EXPORT long dectol(String8::IteratorConst& it,
                       String8::IteratorConst const& end);

// Parses the whole of `s` as one T. The reader is found by argument-dependent
// lookup, so a module's own types take part by declaring sequenceToValue in
// their namespace.
template <class T>
T strepToValue(String8 const& s, T* p = nullptr) {
  String8::IteratorConst it(s, 0);
  String8::IteratorConst const end(s, s.size());
  T v = sequenceToValue(it, end, p);
  if (it.position() < end.position())
    throw RangeException(
        format("junk at column %lld deserializing %s",
               static_cast<long long>(it.position()), s.c_str()),
        Exception::IdBitArray{});
  return v;
}

}  // namespace Kiv
