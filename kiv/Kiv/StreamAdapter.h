// Stream adapters: the objects that carry an entity over an attribute log.
#pragma once

#include "Kiv/Entity.h"

namespace Kiv {

class KIV_EXPORT StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  bool isStreamAdapter() const override { return true; }
};

// Stream adapter of one entity on one attribute log. Notifiees whose reactor
// is one of these stand at the front of their entity's list, so the log sees
// a change before any other observer does.
class KIV_EXPORT Entity::KivNboAttrLogSa : public StreamAdapter {};

}  // namespace Kiv
