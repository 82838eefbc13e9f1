#include "ExtensionMgr/model/Model.h"

namespace Extension {

Rpm::Rpm(Kiv::Name filename) : EntityFrame(std::move(filename)) {}
Rpm::~Rpm() = default;

Kiv::Ptr<Rpm> rpmFactory(Kiv::Name filename) {
  return Kiv::make<Rpm>(std::move(filename));
}

using N = Rpm::NotifieeConst;

void Rpm::packageNameIs(Kiv::String8 v) {
  kivAttrIs(packageName_, v, Attr::packageName, &N::onPackageName);
}
void Rpm::versionIs(Kiv::String8 v) {
  kivAttrIs(version_, v, Attr::version, &N::onVersion);
}
void Rpm::releaseIs(Kiv::String8 v) {
  kivAttrIs(release_, v, Attr::release, &N::onRelease);
}
void Rpm::vendorIs(Kiv::String8 v) {
  kivAttrIs(vendor_, v, Attr::vendor, &N::onVendor);
}
void Rpm::summaryIs(Kiv::String8 v) {
  kivAttrIs(summary_, v, Attr::summary, &N::onSummary);
}
void Rpm::descriptionIs(Kiv::String8 v) {
  kivAttrIs(description_, v, Attr::description, &N::onDescription);
}
void Rpm::urlIs(Kiv::String8 v) { kivAttrIs(url_, v, Attr::url, &N::onUrl); }
void Rpm::licenseIs(Kiv::String8 v) {
  kivAttrIs(license_, v, Attr::license, &N::onLicense);
}
void Rpm::installedSizeIs(U64 const& v) {
  kivAttrIs(installedSize_, v, Attr::installedSize, &N::onInstalledSize);
}

Kiv::String8 Rpm::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kRpmAttrs, id);
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
