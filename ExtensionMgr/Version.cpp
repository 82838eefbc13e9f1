#include "ExtensionMgr/Version.h"

namespace Extension {

// Compiled into the library, so a program learns what it loaded rather
// than what its headers say.
Kiv::Version version() noexcept {
  return {EXTMGR_VERSION_MAJOR, EXTMGR_VERSION_MINOR, EXTMGR_VERSION_PATCH,
          EXTMGR_VERSION_STRING};
}

}  // namespace Extension
