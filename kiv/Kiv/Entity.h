// Entities and the observers (notifiees) that watch them.
#pragma once

#include <bit>

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

class ListRawGeneric;
class Activity;
class ActivityConfig;
class ActivitySm;
class EntityId;
class StreamAdapter;
namespace NboAttrLog {
class Out;
}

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
    // Bit 20, framework state: on its activity's queue (Kiv/Activity.h).
    static constexpr U32 kQueued = 0x00100000;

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
  void kiv_bitSetIs(Kiv_BitSet f) { flags_ = f; }
  void notificationFlagsIs(Kiv_BitSet f) { flags_.notificationFlagsIs(f); }

  PtrInterface const* notifier() const { return notifier_.ptr(); }
  // Stores the notifier, counting the new one and releasing the old.
  virtual void notifierIs(Ptr<PtrInterface const> const& n);

  bool isWeakReference() const { return isWeakReference_; }
  // A weak notifiee holds no count on its notifier; switching converts the
  // count it holds.
  void isWeakReferenceIs(bool v);

  bool isRegisteredNotifiee() const { return isRegisteredNotifiee_; }

  // Set by a notifiee whose callbacks for stored attributes (the ones
  // attrIs calls, Kiv/List.h) hold it themselves wherever they might
  // release it, and catch and report, as the pass would, what they might
  // throw. Such a lone listener is called without a hold or an exception
  // boundary: for the framework's own adapters, at every replicated change.
  bool kivGuardsItself() const { return guardsItself_; }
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
  // The stream adapter this notifiee forwards to, for the module's own
  // adapters: found without a dynamic cast. Null otherwise, also for a
  // reactor that is a stream adapter of another kind.
  virtual StreamAdapter* kivRawStreamAdapter() const { return nullptr; }

  virtual String8 name() const;

  virtual void onNotificationException();
  virtual void onNotificationException(AttributeId id);
  virtual void onZeroReferences();

  // ---- Deferred delivery (Kiv/Activity.h)
  //
  // While kImmediate is set, as on every new notifiee, a notifiee acts on a
  // change as it happens. deferredDeliveryIs(true) clears it: the
  // notifiee's callbacks then ask kivOnAttribute, which takes the
  // notification for later, records it in the framework word and queues the
  // notifiee on its activity. When the host runs the activity, the
  // notifiee's handleNotification reads the word:
  //   0       nothing pending
  //   id > 0  attribute id changed (perhaps several times)
  //   -1      several attributes changed
  //   -2      assume that everything changed (Activity::resyncEnq)
  static constexpr AttributeId kivSeveralAttributes = -1;
  static constexpr AttributeId kivAllAttributes = -2;

  bool deferredDelivery() const { return !flags_.test(Kiv_BitSet::kImmediate); }
  void deferredDeliveryIs(bool v) { flags_.set(Kiv_BitSet::kImmediate, !v); }
  AttributeId kivFwkWord() const { return static_cast<AttributeId>(fwkWord_); }
  void kivFwkWordIs(AttributeId w) { fwkWord_ = static_cast<U32>(w); }

  // True when the notification of `id` is taken for later delivery: the
  // notifiee defers, is not being delivered to right now, and has an
  // activity. The word then merges id in, and `count` (if given; it
  // saturates at 255) counts one more held notification. False: act now.
  bool kivOnAttribute(AttributeId id, unsigned char* count);
  // Called by the activity with what is pending. This base form clears the
  // word and calls onNotification() for -1 and -2, onAttribute(id) for an
  // attribute id.
  virtual void handleNotification(ActivityConfig* cfg);
  virtual void onAttribute(AttributeId id);
  virtual void onNotification();
  // The activity that queues this notifiee: Activity::current().
  virtual Activity* activityPtr() const;
  // The delivery that this notifiee is acting in, or null. Outside one, a
  // notifiee about to act at once first gets what is still pending for it,
  // so that its events keep their order.
  virtual ActivitySm* actsm();
  // Before each callback of a delivery that makes several: counts it on
  // `act` (ActivitySm::callbacks()).
  void redispatch(ActivitySm* act);

 protected:
  // Forgets the notifier without touching counts; for a weak notifiee whose
  // notifier is being destroyed.
  void kivNotifierForget() { notifier_.kivRawReset(); }
  void kivGuardsItselfIs(bool v) { guardsItself_ = v; }
  friend class ListRawGeneric;
  friend class Activity;

 private:
  // The flags beside the words, in what would be padding: there is a
  // notifiee, and a stream adapter, per replicated member.
  Kiv_BitSet flags_{Kiv_BitSet::kImmediate};
  U32 fwkWord_ = 0;
  bool isWeakReference_ = false;
  mutable bool isRegisteredNotifiee_ = false;
  bool guardsItself_ = false;
  Ptr<PtrInterface const> notifier_;
};

// Observer for code that may also change what it observes.
class KIV_EXPORT PtrInterface::Notifiee : public PtrInterface::NotifieeConst {};

// Per-collection store of a notifiee, used by generic interfaces to hold
// keyed notifications back: the latest key and, in the low byte of `word`,
// how many keyed notifications were taken for later delivery.
template <class K>
struct NotifieeKeySlot {
  K key{};
  U32 word = 0;
  unsigned char* countByte() {
    auto* b = reinterpret_cast<unsigned char*>(&word);
    return std::endian::native == std::endian::little ? b : b + sizeof word - 1;
  }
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
  // The stored name, uncounted; for keys of collections keyed by name.
  Name const& kivName() const { return name_; }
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

  // ---- Attribute log (Kiv/StreamAdapter.h). A type that can be mounted on
  // a log overrides the first five; the defaults know no stream adapter.

  // The entity's stream adapter on `out`, or null.
  virtual Ptr<KivNboAttrLogSa> kivNboAttrLogSa(
      Ptr<NboAttrLog::Out const> const& out) const;
  virtual Ptr<KivNboAttrLogSa> kivNboAttrLogSa(
      Ptr<NboAttrLog::Out const> const& out);
  // Another adapter of this entity serving the same message channel.
  virtual Ptr<KivNboAttrLogSa> kivNboAttrLogSaForMsgChannel(
      Ptr<KivNboAttrLogSa> const& other) const;
  // The stream adapter for `out`, created if needed. The default raises
  // RangeException: the type cannot be mounted.
  virtual ValidPtr<KivNboAttrLogSa> kivNboAttrLogSaIs(
      PtrInterface::NotifieeConst::Kiv_BitSet flags, U32 arg,
      Ptr<NboAttrLog::Out> const& out, PtrInterface* channel);
  // Takes the adapter for `out` out of its demultiplexer; returns it.
  virtual Ptr<KivNboAttrLogSa> kivNboAttrLogSaDel(
      Ptr<NboAttrLog::Out const> const& out);
  // Takes every stream adapter of this entity off its log (and out of its
  // demultiplexer): a member that left its collection is on no log, so
  // nothing keeps it or its adapters alive for the peer.
  virtual void kivNboAttrLogSaReleaseAll() {}
  // Clears isNondestructing here and on the members this entity owns, so
  // that the last release frees the whole tree: used on what a peer deletes
  // and on the roots of a connection's directory when it goes, which no
  // one on this end could release otherwise.
  virtual void kivReleaseTree();
  // The id of this entity's adapter on `out`. `assign` gives an adapter
  // without one its id first; with `announcedOnly` only an id the peer
  // knows counts (the entity was declared, announced or named by the peer).
  // Without an id: EntityIdUnavailableException when `raise`, else 0.
  virtual EntityId entityId(Ptr<NboAttrLog::Out const> const& out, bool assign,
                            bool announcedOnly, bool raise) const;

  // A member that a connection holds without adapter (Demuxer::
  // reactorBareIs) keeps its id there in its empty notifiee list: 0 for
  // none. kivBareIdIs is false when the list is not empty.
  virtual U64 kivBareId() const { return 0; }
  virtual bool kivBareIdIs(U64) { return false; }
  // The first of the entity's notifiees; null for a type without a list.
  virtual NotifieeConst const* kivNotifieeHead() const { return nullptr; }
  // Gives such a member its adapter before it changes or is observed, so
  // that what changes it reaches (or is refused for) the peer as for any
  // member. The connection is found through the parent's adapter.
  void kivBareWake();
  // Lets go of the slots that hold this entity and the members it owns
  // without adapter; called while the parent links are still in place,
  // since they lead to the connection.
  virtual void kivBareReleaseTree() { kivBareRelease(); }
  void kivBareRelease();

 private:
  // First, where it fills the counted base's tail padding.
  AttributeId parentAttrId_ = 0;
  Name name_;
  Entity* parent_ = nullptr;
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

// Takes the stream adapters among the notifiees from `head` on off their
// logs; the framework's part of Entity::kivNboAttrLogSaReleaseAll.
KIV_EXPORT void kivReleaseStreamAdapters(Entity::NotifieeConst const* head);

}  // namespace Kiv
