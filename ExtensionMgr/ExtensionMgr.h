// The module's top level: what its load-time registration leaves behind, and
// the typed reads of references to its entities.
//
// Loading the library creates the ten type objects, registers their type
// nodes ("Extension::Rpm", "Extension::Info::Presence", ...), fills the
// attribute-descriptor cache and declares the namespace Extension to
// Kiv::IntrospectionReactor::global(), if that reactor is ready then.
#pragma once

#include <atomic>

#include "ExtensionMgr/Export.h"
#include "ExtensionMgr/model/Model.h"
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/KivType.h"
#include "Kiv/Reference.h"
#include "Kiv/Text.h"

namespace Extension {

// Declares the namespace to the global reactor unless a registration already
// started or the reactor is not ready: what loading does as its last step.
// For tests of the registration; hosts have no reason to call it.
EXTMGR_EXPORT void kivInitExtensionMgrForTest();

// Library-internal: the registration itself, called at load and by the type
// objects' accessors.
void kivInitExtensionMgr();

// Library-internal: the slow path of a type object's accessor. Under the
// module's set-up lock it gives the registration the first chance to create
// the object, then creates it with `make` if it still does not exist, and
// publishes it in `singleton` once it is complete.
Kiv::KivType* typeObjectSetUp(std::atomic<Kiv::KivType*>& singleton,
                              Kiv::KivType* (*make)());

}  // namespace Extension

// The module's instances of the typed reference reads (Kiv/Reference.h):
// declared here with P = extern, instantiated in schema/References.cpp.
#define EXTMGR_REFERENCE_PARSES(P, A, T)                                       \
  P template A Kiv::Ptr<T> Kiv::sequenceToValue<T>(                            \
      Kiv::String8::IteratorConst&, Kiv::String8::IteratorConst const&,        \
      Kiv::Ptr<T>*);                                                           \
  P template A Kiv::Ptr<T> Kiv::strepToValue<Kiv::Ptr<T>>(Kiv::String8 const&, \
                                                          Kiv::Ptr<T>*);
EXTMGR_REFERENCE_PARSES(extern, , Extension::InstallationConfig)
EXTMGR_REFERENCE_PARSES(extern, , Extension::Config)
EXTMGR_REFERENCE_PARSES(extern, , Extension::Rpm)
EXTMGR_REFERENCE_PARSES(extern, , Extension::Info)
EXTMGR_REFERENCE_PARSES(extern, , Extension::Status)
