// Text forms of entity references.
//
// A reference names an entity by its path from the root directory
// (Dir::root()):
//
//   reference := "null" | "/" | ("/" step)+
//   step      := "'" name "'"                 entry of a directory
//              | collection "[" key "]"       member of a collection
//
// for example /'status'/info['a.swix/3']/rpm['x.rpm'].
//
// A name is a quoted string in the framework syntax (Kiv/Text.h); the
// quotes are required, so a name may hold "/". A collection is the name of
// the owner's collection attribute (letters, digits, '_'; not starting with
// a digit). A key is the key's own text form (valueToStrep of the key type):
// either a quoted string, in which a backslash protects the next character,
// or a run of characters up to "]". "/" alone is the root directory.
//
// The owner's type object reads a key and finds the member
// (KivType::kivMember) and writes a member's key (kivMemberKeyStrep); so a
// key is only checked against an owner that exists. A well-formed text whose
// steps lead nowhere names no entity and reads as a null reference; the
// reader stops after the last step, before any other character.
#pragma once

#include <typeinfo>

#include "Kiv/Entity.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"

namespace Kiv {

// The reference text of e. Null, and an entity that no reference text
// reaches (not under the root directory, or whose text would name another
// entity), are written "null". The paths carry no type, so `type` is not
// used.
KIV_EXPORT String8 valueToStrepOfRawPtr(Entity const* e,
                                        std::type_info const& type);

// Reads one reference at `it`, advancing past it, and returns the entity it
// names (with a count the caller owns) or null. Malformed text raises
// RangeException with the column of the fault; `it` then stands there.
KIV_EXPORT Ptr<Entity> sequenceToValueOfPtr(String8::IteratorConst& it,
                                            String8::IteratorConst const& end,
                                            Entity*);

// Reports that the reference read up to `it` names an entity that is not of
// `type`: raises RangeException "cannot convert the entity reference ending
// at column N to TYPE".
KIV_EXPORT void cannotConvert(String8::IteratorConst& it,
                              String8::IteratorConst const& end,
                              std::type_info const& type);

// A reference to a T: the untyped read and a type check. The result holds
// the only count this adds; nothing stays counted on any failure.
template <class T>
Ptr<T> sequenceToValue(String8::IteratorConst& it,
                       String8::IteratorConst const& end, Ptr<T>*) {
  Ptr<Entity> e = sequenceToValueOfPtr(it, end, static_cast<Entity*>(nullptr));
  if (!e) return {};
  if (T* t = dynamic_cast<T*>(e.ptr())) return Ptr<T>(t);
  cannotConvert(it, end, typeid(T));
  return {};
}

}  // namespace Kiv
