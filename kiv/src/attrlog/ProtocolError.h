// The error a peer's malformed message raises on the attribute log.
#pragma once

#include "Kiv/Exception.h"
#include "Kiv/String.h"

namespace Kiv {
namespace NboAttrLog {

[[noreturn]] inline void protocolError(String8 const& what) {
  throwRangeException("attribute log: " + what);
}

}  // namespace NboAttrLog
}  // namespace Kiv
