#include "Kiv/Version.h"

namespace Kiv {

// Compiled into the library, so a program learns what it loaded rather
// than what its headers say.
Version version() noexcept {
  return {KIV_VERSION_MAJOR, KIV_VERSION_MINOR, KIV_VERSION_PATCH,
          KIV_VERSION_STRING};
}

}  // namespace Kiv
