// The text forms of the model's enumerations (declared beside them in
// Model.h), one definition per enumeration from the schema's tables.
#include <ostream>

#include "ExtensionMgr/model/Model.h"
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/Text.h"

namespace Extension {

// Text is written by byte count with os.write, so a field width or fill set on the stream has no
// effect. valueToStrep puts the name in single quotes. The unnamed Owner::E* of sequenceToValue
// only selects the overload, because C++ cannot overload on the return type alone. E is pasted
// into the member names, so Presence defines PresenceInstance.
#define EXTMGR_ENUM_TEXT_DEFS(Owner, E, desc)                               \
  Kiv::String8 stringValue(Owner::E v) {                                    \
    return schema::enumName(schema::desc, v);                               \
  }                                                                         \
  std::ostream& operator<<(std::ostream& os, Owner::E const& v) {           \
    Kiv::String8 const s = stringValue(v);                                  \
    return os.write(s.c_str(), static_cast<std::streamsize>(s.size()));     \
  }                                                                         \
  Kiv::String8 valueToStrep(Owner::E const& v) {                            \
    return "'" + stringValue(v) + "'";                                      \
  }                                                                         \
  Owner::E sequenceToValue(Kiv::String8::IteratorConst& it,                 \
                           Kiv::String8::IteratorConst const& end,          \
                           Owner::E*) {                                     \
    return static_cast<Owner::E>(schema::enumParse(schema::desc, it, end)); \
  }                                                                         \
  Owner::E Owner::E##Instance(unsigned n) {                                 \
    return static_cast<Owner::E>(schema::enumFromNumber(schema::desc, n));  \
  }                                                                         \
  Owner::E Owner::E##Instance(Kiv::String8 const& s) {                      \
    return static_cast<Owner::E>(schema::enumFromName(schema::desc, s));    \
  }

// The same list drives the declarations in Model.h, so the free functions of a new entry are
// declared and defined together. The two Instance members are not: they must be declared by hand
// in the owner class, or these definitions do not compile.
EXTMGR_ENUMS(EXTMGR_ENUM_TEXT_DEFS)

#undef EXTMGR_ENUM_TEXT_DEFS

}  // namespace Extension
