// The typed reads of references to the five entity types: instances of the
// framework's templates, so that every user shares the module's.
#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Text.h"

EXTMGR_REFERENCE_PARSES(, EXTMGR_EXPORT, Extension::InstallationConfig)
EXTMGR_REFERENCE_PARSES(, EXTMGR_EXPORT, Extension::Config)
EXTMGR_REFERENCE_PARSES(, EXTMGR_EXPORT, Extension::Rpm)
EXTMGR_REFERENCE_PARSES(, EXTMGR_EXPORT, Extension::Info)
EXTMGR_REFERENCE_PARSES(, EXTMGR_EXPORT, Extension::Status)
