// Entities and the observers (notifiees) that watch them.
#pragma once

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

class ListRawGeneric;

// An observer of one counted object, its notifier.
//
// The notifiee holds a count on its notifier unless it is a weak reference.
// Whether it is on the notifier's list (and so called) is the separate
// isRegisteredNotifiee flag.
class KIV_EXPORT PtrInterface::NotifieeConst : public PtrInterface {
 public:
  // The notification flag word. Bits inside notificationBitMask() are the
  // caller's to set; the bits outside it (0x05700000) are framework state
  // that notificationFlagsIs never changes.
  class Kiv_BitSet {
   public:
    // Bit 19: registered at the time notification was suspended.
    static constexpr U32 kWasRegistered = 0x00080000;
    // Bit 26, framework state: callbacks are delivered as the change happens
    // rather than queued for later delivery. Set on every new notifiee.
    static constexpr U32 kImmediate = 0x04000000;

    constexpr Kiv_BitSet() = default;
    constexpr explicit Kiv_BitSet(U32 v) : v_(v) {}
    static constexpr Kiv_BitSet notificationBitMask() {
      return Kiv_BitSet(0xFA8FFFFF);
    }
    constexpr U32 value() const { return v_; }
    constexpr bool test(U32 bits) const { return (v_ & bits) == bits; }
    constexpr void set(U32 bits, bool on) {
      v_ = on ? (v_ | bits) : (v_ & ~bits);
    }
    // Keeps the bits outside the mask and takes the rest from f.
    constexpr void notificationFlagsIs(Kiv_BitSet f) {
      U32 m = notificationBitMask().v_;
      v_ = (v_ & ~m) | (f.v_ & m);
    }
    constexpr Kiv_BitSet operator&(Kiv_BitSet o) const {
      return Kiv_BitSet(v_ & o.v_);
    }
    constexpr Kiv_BitSet operator|(Kiv_BitSet o) const {
      return Kiv_BitSet(v_ | o.v_);
    }
    constexpr bool operator==(Kiv_BitSet const&) const = default;

   private:
    U32 v_ = 0;
  };

  NotifieeConst();
  ~NotifieeConst() override;

  Kiv_BitSet kiv_bitSet() const { return flags_; }
  virtual void kiv_bitSetIs(Kiv_BitSet f) { flags_ = f; }
  void notificationFlagsIs(Kiv_BitSet f) { flags_.notificationFlagsIs(f); }

  PtrInterface const* notifier() const { return notifier_.ptr(); }
  // Stores the notifier, counting the new one and releasing the old.
  virtual void notifierIs(Ptr<PtrInterface const> const& n);

  bool isWeakReference() const { return isWeakReference_; }
  // A weak notifiee holds no count on its notifier; switching converts the
  // count it holds.
  void isWeakReferenceIs(bool v);

  bool isRegisteredNotifiee() const { return isRegisteredNotifiee_; }
  // Base form only stores the flag; typed notifiees also edit the list.
  virtual void isRegisteredNotifieeIs(bool v) const {
    isRegisteredNotifiee_ = v;
  }

  // Suspends (false) or resumes (true) callbacks. Suspension takes the
  // notifiee off its notifier's list and remembers in bit 19 whether it was
  // on it; resumption puts it back by the placement rule.
  void hasNotificationActiveIs(bool v) override;

  // Who acts on this notifiee's callbacks: itself, or the stream adapter that
  // owns it. Decides the placement on the notifier's list.
  virtual Ptr<PtrInterface> kivReactor() const;
  virtual PtrInterface* kivRawReactor() const;
  virtual bool isStreamAdapter() const { return false; }

  virtual String8 name() const;

  virtual void onNotificationException();
  virtual void onNotificationException(AttributeId id);
  virtual void onZeroReferences();

 protected:
  // Forgets the notifier without touching counts; for a weak notifiee whose
  // notifier is being destroyed.
  void kivNotifierForget() { notifier_.kivRawReset(); }
  friend class ListRawGeneric;

 private:
  Kiv_BitSet flags_{Kiv_BitSet::kImmediate};
  U32 fwkWord_ = 0;
  Ptr<PtrInterface const> notifier_;
  bool isWeakReference_ = false;
  mutable bool isRegisteredNotifiee_ = false;
};

// A named object with an uncounted link to its parent.
class KIV_EXPORT Entity : public PtrInterface {
 public:
  class NotifieeConst;
  class KivNboAttrLogSa;

  explicit Entity(Name name);
  ~Entity() override;

  // Type object of Kiv::Entity: the attributes every entity type inherits,
  // `name` (1) and `parent` (2).
  static KivType* _fwkType();
  KivType* fwkType() const override;

  virtual Name name() const { return name_; }
  virtual Entity const* parent() const { return parent_; }
  virtual Entity* parent() { return parent_; }
  // The link is not counted: a child never keeps its parent alive.
  virtual void parentIs(Ptr<Entity> const& p) { parent_ = p.ptr(); }
  virtual AttributeId parentAttrId() const { return parentAttrId_; }
  virtual void parentAttrIdIs(AttributeId id) { parentAttrId_ = id; }
  // The names from the root down, joined by '/'.
  virtual String8 fullName() const;
  // Name of a framework attribute; empty for an id the framework does not
  // declare.
  virtual String8 attributeString(AttributeId id) const;
  virtual bool kivHasAttrLogInterface() const { return false; }

 private:
  Name name_;
  Entity* parent_ = nullptr;
  AttributeId parentAttrId_ = 0;
};

// Observer of an entity. Entity notifiees link into their notifier's list
// through `kivNext`, which the list alone edits.
class KIV_EXPORT Entity::NotifieeConst : public PtrInterface::NotifieeConst {
 public:
  virtual void onParent() {}
  virtual void onVersion() {}

  NotifieeConst* kivNext() const { return kivNext_; }

 private:
  friend class ListRawGeneric;
  NotifieeConst* kivNext_ = nullptr;
};

}  // namespace Kiv
