/*
 * Implements the package entity, a set of descriptive fields around a fixed file name. The setters
 * share one path: kivAttrIs gets the field, the new value, the attribute id and, as a template
 * argument, the callback to use. A new attribute therefore needs all four to match.
 */
#include "ExtensionMgr/model/Model.h"

namespace Extension {

// The file name is stored only as the entity name, which filename() and the map key both read
// back.
Rpm::Rpm(Kiv::Name filename) : EntityFrame(std::move(filename)) {}
Rpm::~Rpm() = default;

Kiv::Ptr<Rpm> rpmFactory(Kiv::Name filename) {
  return Kiv::make<Rpm>(std::move(filename));
}

using N = Rpm::NotifieeConst;

void Rpm::packageNameIs(Kiv::String8 v) {
  kivAttrIs<&N::onPackageName>(packageName_, v, Attr::packageName);
}
void Rpm::versionIs(Kiv::String8 v) {
  kivAttrIs<&N::onVersion>(version_, v, Attr::version);
}
void Rpm::releaseIs(Kiv::String8 v) {
  kivAttrIs<&N::onRelease>(release_, v, Attr::release);
}
void Rpm::vendorIs(Kiv::String8 v) {
  kivAttrIs<&N::onVendor>(vendor_, v, Attr::vendor);
}
void Rpm::summaryIs(Kiv::String8 v) {
  kivAttrIs<&N::onSummary>(summary_, v, Attr::summary);
}
void Rpm::descriptionIs(Kiv::String8 v) {
  kivAttrIs<&N::onDescription>(description_, v, Attr::description);
}
void Rpm::urlIs(Kiv::String8 v) { kivAttrIs<&N::onUrl>(url_, v, Attr::url); }
void Rpm::licenseIs(Kiv::String8 v) {
  kivAttrIs<&N::onLicense>(license_, v, Attr::license);
}
void Rpm::installedSizeIs(U64 const& v) {
  kivAttrIs<&N::onInstalledSize>(installedSize_, v, Attr::installedSize);
}

Kiv::String8 Rpm::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kRpmAttrs, id);
  // Ids that the Rpm table does not name are left to Entity.
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
