// The enumerations by their descriptors: names, numbers and parsing, one
// implementation for all four.
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Extension::schema {

Kiv::String8 enumName(EnumDesc const& e, Kiv::U32 v) {
  for (EnumeratorDesc const& d : e.enumerators)
    if (d.value == v) return Kiv::String8(d.name);
  // A variable may hold any 32-bit value; it is shown signed.
  return Kiv::format("%.*s(%d)", static_cast<int>(e.prefix.size()),
                     e.prefix.data(), static_cast<int>(v));
}

Kiv::U32 enumFromNumber(EnumDesc const& e, unsigned n) {
  for (EnumeratorDesc const& d : e.enumerators)
    if (d.value == n) return d.value;
  Kiv::throwRangeException(Kiv::String8(e.prefix));
}

Kiv::U32 enumFromName(EnumDesc const& e, Kiv::String8 const& s) {
  for (EnumeratorDesc const& d : e.enumerators)
    if (s.view() == d.name) return d.value;
  Kiv::throwRangeException(Kiv::String8(e.shortName));
}

Kiv::U32 enumParse(EnumDesc const& e, Kiv::String8::IteratorConst& it,
                   Kiv::String8::IteratorConst const& end) {
  Kiv::String8 const token =
      Kiv::sequenceToValue(it, end, static_cast<Kiv::String8*>(nullptr));
  return enumFromName(e, token);
}

}  // namespace Extension::schema
