/*
 * Implements one installation entry, whose index and filename are fixed at construction while
 * force can change later and is reported to notifiees.
 */
#include "ExtensionMgr/model/Model.h"

namespace Extension {

InstallationConfig::InstallationConfig(Kiv::Name name, Kiv::String8 filename,
                                       U32 index)
    : EntityFrame(std::move(name)),
      index_(index),
      filename_(std::move(filename)) {}

InstallationConfig::~InstallationConfig() = default;

void InstallationConfig::forceIs(bool v) {
  kivAttrIs<&NotifieeConst::onForce>(force_, v, Attr::force);
}

Kiv::String8 InstallationConfig::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kInstallationConfigAttrs, id);
  // An id without a name in this class's table is passed to the base class.
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
