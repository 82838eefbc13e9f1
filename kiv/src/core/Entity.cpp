/*
 * Keeps a notifiee's link to the object it watches, including whether that link counts as a
 * reference and whether notifications are active, and gives entities their names. The weak and
 * active setters ignore a value that is already set, so counts and saved registration change only
 * on a real switch.
 */
#include "Kiv/Entity.h"

#include "Kiv/Exception.h"

namespace Kiv {

// ---- PtrInterface::NotifieeConst

PtrInterface::NotifieeConst::NotifieeConst() {
  referenceBitsIs(kNotificationActive, true);
}

PtrInterface::NotifieeConst::~NotifieeConst() = default;

void PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const> const& n) {
  notifier_ = n;
}

void PtrInterface::NotifieeConst::isWeakReferenceIs(bool v) {
  if (isWeakReference_ == v) return;
  // Set before the count is dropped: if that destroys n, its list teardown checks this flag to
  // decide whether the notifiee must forget its notifier.
  isWeakReference_ = v;
  PtrInterface const* n = notifier_.ptr();
  if (!n) return;
  if (v)
    n->deleteRef();  // may destroy n, whose list teardown forgets it here
  else
    n->newRef();
}

void PtrInterface::NotifieeConst::hasNotificationActiveIs(bool v) {
  if (v == hasNotificationActive()) return;
  if (!v) {
    referenceBitsIs(kNotificationActive, false);
    // Remembers the registration so that reactivation can restore it. A notifiee that was
    // unregistered when deactivated stays unregistered when activated again.
    flags_.set(Kiv_BitSet::kWasRegistered, isRegisteredNotifiee_);
    isRegisteredNotifieeIs(false);
    return;
  }
  referenceBitsIs(kNotificationActive, true);
  if (flags_.test(Kiv_BitSet::kWasRegistered)) isRegisteredNotifieeIs(true);
}

Ptr<PtrInterface> PtrInterface::NotifieeConst::kivReactor() const {
  return Ptr<PtrInterface>(kivRawReactor());
}

PtrInterface* PtrInterface::NotifieeConst::kivRawReactor() const {
  return const_cast<NotifieeConst*>(this);
}

String8 PtrInterface::NotifieeConst::name() const { return {}; }

void PtrInterface::NotifieeConst::onNotificationException() {}
void PtrInterface::NotifieeConst::onNotificationException(AttributeId) {}
void PtrInterface::NotifieeConst::onZeroReferences() {}

// ---- Entity

Entity::Entity(Name name) : name_(std::move(name)) {}
Entity::~Entity() = default;

void Entity::kivReleaseTree() {
  if (isNondestructing()) isNondestructingIs(false);
}

String8 Entity::fullName() const {
  if (!parent_) return String8(name_);
  // Recurses up to the entity without a parent. Below a top entity with an empty name, "a" gives
  // "/a" and its child "b" gives "/a/b".
  return parent_->fullName() + "/" + name_;
}

String8 Entity::attributeString(AttributeId id) const {
  switch (id) {
    case FwkAttr::fwkKey:
      return "fwkKey";
    case FwkAttr::name:
      return "name";
    case FwkAttr::parent:
      return "parent";
    case FwkAttr::zeroReferences:
      return "zeroReferences";
    case FwkAttr::isNondestructing:
      return "isNondestructing";
    case FwkAttr::kivHasAttrLogInterface:
      return "kivHasAttrLogInterface";
    // GenericIf::attributeOp reads an empty name as an unknown attribute.
    default:
      return {};
  }
}

}  // namespace Kiv
