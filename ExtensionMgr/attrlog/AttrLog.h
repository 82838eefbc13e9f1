// The stream adapters of the five entity types: the objects that write an
// entity's state and changes into an attribute log.
//
// For each type X the classes are X::KivNboAttrLogSa (the stream adapter),
// X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_ (its notifiee on the entity,
// made inside the adapter, forwarding every callback) and
// X::KivNboAttrLogSa::FlowOut (what is still to be written: one dirty bit per
// scalar, one synced bit and one per-key dirty map per collection). What the
// five share is one class template each (SaBase, AdapterBase, FlowOutBase);
// their per-attribute members are generated from the schema's attribute tables
// (EXTMGR_RPM_ATTRS and the like): every attribute the log carries is
// isNondestructing, a mutable scalar or a collection, and each of those gets
// its handler, forwarder and dirty state here. One scalar handler, one string
// handler and one collection handler, written once over these tables, do the
// work (attrlog/ValueOutput.cpp, attrlog/CollectionOutput.cpp).
//
// Generated names, for an attribute `force`: the handler onForce(), the
// dirty bit kivIsForceDirtyIs(bool); for a string `packageName` also
// kivHandlePackageNameSerialize(); for a collection `installation`:
// onInstallation(key), kivHandleInstallationSerializeSing(key, member),
// kivHandleInstallationSerializeColl(), the synced bit
// kivInstallationHasSyncedIs(bool), the dirty map kivIsInstallationDirty()
// with newKivIsInstallationDirty, kivIsInstallationDirtyIs and
// kivIsInstallationDirtyDel; an owning collection also has
// installationNboAttrLogAdapterIs/-Adapter/-AdapterDel and the type-object
// hook kivInstallationChildAttrLogIs(child, out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "ExtensionMgr/Export.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Demuxer.h"
#include "Kiv/HashMap.h"
#include "Kiv/NboAttrLog.h"
#include "Kiv/RbTreeMap.h"
#include "Kiv/StreamAdapter.h"

namespace Extension {

// An InfoKey on the log: its file name as a whole string, then its
// generation as U32.
EXTMGR_EXPORT Kiv::Ptr<Kiv::NboAttrLog::Out> const& operator<<(
    Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, InfoKey const& k);

namespace attrlog {

using Kiv::AttributeId;
using Kiv::U32;

// What an attribute is to the log.
enum class Kind : std::uint8_t {
  boolean,
  u64,
  enumeration,
  string,
  collection,  // owning: members get adapters of their own
  reference,   // referencing: members are written as entity ids
};
constexpr bool isScalar(Kind k) { return k < Kind::string; }
constexpr bool isCollection(Kind k) { return k >= Kind::collection; }

struct OutAttr {
  AttributeId id;
  Kind kind;
};

// The attributes a type writes, in attribute (and walk) order. The position
// of an attribute is its bit in the flow-out's dirty word.
template <class E>
struct Outputs;

// The bit of each attribute id from the smallest to the largest output id,
// made at compile time: a run-time lookup is one bounds test and one load.
template <class E>
struct BitTable {
  static constexpr AttributeId kMin = [] {
    AttributeId m = Outputs<E>::attrs[0].id;
    for (auto const& a : Outputs<E>::attrs) m = a.id < m ? a.id : m;
    return m;
  }();
  static constexpr AttributeId kMax = [] {
    AttributeId m = Outputs<E>::attrs[0].id;
    for (auto const& a : Outputs<E>::attrs) m = a.id > m ? a.id : m;
    return m;
  }();
  struct Bits {
    std::uint8_t bit[kMax - kMin + 1];
  };
  static constexpr Bits kBits = [] {
    Bits b{};
    for (auto& x : b.bit) x = 32;  // not an output attribute: no bit
    for (U32 i = 0; i < std::size(Outputs<E>::attrs); ++i)
      b.bit[Outputs<E>::attrs[i].id - kMin] = static_cast<std::uint8_t>(i);
    return b;
  }();
};

template <class E>
constexpr U32 bitOf(AttributeId id) {
  using T = BitTable<E>;
  auto const k = static_cast<U32>(id) - static_cast<U32>(T::kMin);
  return k < std::size(T::kBits.bit) ? T::kBits.bit[k] : 32;
}
template <class E>
constexpr U32 maskOf(bool collections) {
  U32 m = 0;
  for (U32 i = 0; i < std::size(Outputs<E>::attrs); ++i)
    if (isCollection(Outputs<E>::attrs[i].kind) == collections) m |= 1u << i;
  return m;
}

// Starts loading every cache line of *p: an adapter's handler reads fields
// across its object, and issued together the misses overlap.
template <class T>
inline void prefetchLines(T const* p) {
  // One address in each line the object covers: steps of a line from its
  // start, and its last byte.
  auto const* b = reinterpret_cast<char const*>(p);
  for (std::size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(b + at);
  __builtin_prefetch(b + sizeof(T) - 1);
}

// Key of a collection member, and how handlers take it.
template <class M>
struct MemberKey;
template <>
struct MemberKey<InstallationConfig> {
  using Key = U32;
  using Arg = U32;
};
template <>
struct MemberKey<Rpm> {
  using Key = Kiv::Name;
  using Arg = Kiv::Name;
};
template <>
struct MemberKey<Info> {
  using Key = InfoKey;
  using Arg = InfoKey const&;
};
template <class M>
using KeyArg = typename MemberKey<M>::Arg;

// Entry of a per-key dirty map: this member still has to be written.
template <class K>
class DirtyEntry : public Kiv::PtrInterface {
 public:
  DirtyEntry(K key, bool v) : key_(std::move(key)), value_(v) {}
  K fwkKey() const { return key_; }
  bool value() const { return value_; }
  void valueIs(bool v) { value_ = v; }
  Kiv::RbTreeMapElementG& fwkRbLink() const { return rbLink_; }
  Kiv::Ptr<DirtyEntry>& fwkHmNext() const { return hmNext_; }

 private:
  K key_;
  bool value_;
  mutable Kiv::RbTreeMapElementG rbLink_;
  mutable Kiv::Ptr<DirtyEntry> hmNext_;
};

// Ordered like the collection it shadows: by index for installation, in
// hash order for the others.
template <class K>
using DirtyMap = std::conditional_t<std::is_same_v<K, U32>,
                                    Kiv::RbTreeMap<DirtyEntry<K>, K, bool>,
                                    Kiv::HashMap<DirtyEntry<K>, K, bool>>;

template <class K>
void dirtyNew(DirtyMap<K>& m, K const& k, bool v) {
  m.newMember(Kiv::make<DirtyEntry<K>>(k, v).ptr());
}
template <class K>
void dirtyIs(DirtyMap<K>& m, K const& k, bool v) {
  if (DirtyEntry<K>* e = m.find(k))
    e->valueIs(v);
  else
    dirtyNew(m, k, v);
}
template <class K>
bool dirtyDel(DirtyMap<K>& m, K const& k) {
  Kiv::Ptr<DirtyEntry<K>> e = m.deleteMember(m.find(k));
  return e && e->value();
}

// The dirty word of a flow-out.
template <class E>
class DirtyWord {
 public:
  static constexpr U32 kScalarMask = maskOf<E>(false);
  static constexpr U32 kSyncedMask = maskOf<E>(true);

  U32 word() const { return word_; }
  bool bit(U32 b) const { return b < 32 && ((word_ >> b) & 1); }
  void bitIs(U32 b, bool v) {
    if (b < 32) word_ = v ? (word_ | 1u << b) : (word_ & ~(1u << b));
  }
  bool attr(AttributeId id) const { return bit(bitOf<E>(id)); }
  void attrIs(AttributeId id, bool v) { bitIs(bitOf<E>(id), v); }

 private:
  U32 word_ = 0;
};

}  // namespace attrlog
}  // namespace Extension

// ---- Generating the per-attribute members from the schema tables.

// Attribute names with a capital, for the generated member names.
#define EXTMGR_AL_CAP_isNondestructing IsNondestructing
#define EXTMGR_AL_CAP_force Force
#define EXTMGR_AL_CAP_extensionsDir ExtensionsDir
#define EXTMGR_AL_CAP_installation Installation
#define EXTMGR_AL_CAP_packageName PackageName
#define EXTMGR_AL_CAP_version Version
#define EXTMGR_AL_CAP_release Release
#define EXTMGR_AL_CAP_vendor Vendor
#define EXTMGR_AL_CAP_summary Summary
#define EXTMGR_AL_CAP_description Description
#define EXTMGR_AL_CAP_url Url
#define EXTMGR_AL_CAP_license License
#define EXTMGR_AL_CAP_installedSize InstalledSize
#define EXTMGR_AL_CAP_filepath Filepath
#define EXTMGR_AL_CAP_presence Presence
#define EXTMGR_AL_CAP_presenceDetail PresenceDetail
#define EXTMGR_AL_CAP_status Status
#define EXTMGR_AL_CAP_statusDetail StatusDetail
#define EXTMGR_AL_CAP_format Format
#define EXTMGR_AL_CAP_primaryRpm PrimaryRpm
#define EXTMGR_AL_CAP_rpm Rpm
#define EXTMGR_AL_CAP_installedRpm InstalledRpm
#define EXTMGR_AL_CAP_info Info
#define EXTMGR_AL_CAP_initializationStatus InitializationStatus
#define EXTMGR_AL_CAP_initializationStatusDetail InitializationStatusDetail

#define EXTMGR_AL_CAT(a, b) EXTMGR_AL_CAT_(a, b)
#define EXTMGR_AL_CAT_(a, b) a##b
// pre + Name + post, e.g. EXTMGR_AL_NAME(kivIs, force, DirtyIs).
#define EXTMGR_AL_NAME(pre, n, post) \
  EXTMGR_AL_CAT(EXTMGR_AL_CAT(pre, EXTMGR_AL_CAP_##n), post)

// How the log carries an attribute, by its role and value type: the
// emitter E is called as E_scalar, E_string, E_coll, E_ref or E_none with
// (name, id, value type).
#define EXTMGR_AL_PICK(a, b) EXTMGR_AL_PICK_(a, b)
#define EXTMGR_AL_PICK_(a, b) a##b
#define EXTMGR_AL_DISPATCH(E, n, id, t, r) \
  EXTMGR_AL_PICK(E, EXTMGR_AL_ROLE_##r(t))(n, id, t)
#define EXTMGR_AL_ROLE_nondestructing(t) _scalar
#define EXTMGR_AL_ROLE_mutableScalar(t) EXTMGR_AL_VALUE_##t
#define EXTMGR_AL_ROLE_owningCollection(t) _coll
#define EXTMGR_AL_ROLE_referencingCollection(t) _ref
#define EXTMGR_AL_ROLE_hasAttrLogInterface(t) _none
#define EXTMGR_AL_ROLE_fwkKey(t) _none
#define EXTMGR_AL_ROLE_ctorParam(t) _none
#define EXTMGR_AL_ROLE_entityName(t) _none
#define EXTMGR_AL_ROLE_fromKey(t) _none
#define EXTMGR_AL_ROLE_constant(t) _none
#define EXTMGR_AL_ROLE_computed(t) _none
#define EXTMGR_AL_VALUE_Bool _scalar
#define EXTMGR_AL_VALUE_U64 _scalar
#define EXTMGR_AL_VALUE_Presence _scalar
#define EXTMGR_AL_VALUE_Status _scalar
#define EXTMGR_AL_VALUE_Format _scalar
#define EXTMGR_AL_VALUE_InitializationStatus _scalar
#define EXTMGR_AL_VALUE_String8 _string
#define EXTMGR_AL_KIND_Bool ::Extension::attrlog::Kind::boolean
#define EXTMGR_AL_KIND_U64 ::Extension::attrlog::Kind::u64
#define EXTMGR_AL_KIND_Presence ::Extension::attrlog::Kind::enumeration
#define EXTMGR_AL_KIND_Status ::Extension::attrlog::Kind::enumeration
#define EXTMGR_AL_KIND_Format ::Extension::attrlog::Kind::enumeration
#define EXTMGR_AL_KIND_InitializationStatus \
  ::Extension::attrlog::Kind::enumeration

// The Outputs table: {id, kind} of every attribute the log carries.
#define EXTMGR_AL_OUT(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_OUT, n, id, t, r)
#define EXTMGR_AL_OUT_scalar(n, id, t) {id, EXTMGR_AL_KIND_##t},
#define EXTMGR_AL_OUT_string(n, id, t) {id, ::Extension::attrlog::Kind::string},
#define EXTMGR_AL_OUT_coll(n, id, t) \
  {id, ::Extension::attrlog::Kind::collection},
#define EXTMGR_AL_OUT_ref(n, id, t) {id, ::Extension::attrlog::Kind::reference},
#define EXTMGR_AL_OUT_none(n, id, t)

#define EXTMGR_AL_OUTPUTS(X, ATTRS)                            \
  template <>                                                  \
  struct Extension::attrlog::Outputs<Extension::X> {           \
    static constexpr OutAttr attrs[] = {ATTRS(EXTMGR_AL_OUT)}; \
  };

// The stream adapter's handlers.
#define EXTMGR_AL_SADECL(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_SADECL, n, id, t, r)
#define EXTMGR_AL_SADECL_scalar(n, id, t) \
  virtual void EXTMGR_AL_NAME(on, n, )();
#define EXTMGR_AL_SADECL_string(n, id, t) \
  virtual void EXTMGR_AL_NAME(on, n, )(); \
  bool EXTMGR_AL_NAME(kivHandle, n, Serialize)();
#define EXTMGR_AL_SADECL_ref(n, id, t)                                       \
  virtual void EXTMGR_AL_NAME(on, n, )(::Extension::attrlog::KeyArg<t> key); \
  void EXTMGR_AL_NAME(kivHandle, n, SerializeSing)(                          \
      ::Extension::attrlog::KeyArg<t> key, Kiv::Ptr<t> const& member);       \
  bool EXTMGR_AL_NAME(kivHandle, n, SerializeColl)();
#define EXTMGR_AL_SADECL_coll(n, id, t)                                   \
  EXTMGR_AL_SADECL_ref(n, id, t) Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>   \
      n##NboAttrLogAdapterIs(Kiv_BitSet flags, Kiv::Ptr<t> const& member, \
                             U32 arg,                                     \
                             Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,   \
                             Kiv::PtrInterface* channel);                 \
  /* Lookups of a member's adapter through its parent: always null. */    \
  Kiv::Ptr<t::KivNboAttrLogSa> n##NboAttrLogAdapter(                      \
      Kiv::Ptr<t const> const& member) const;                             \
  Kiv::Ptr<t::KivNboAttrLogSa> n##NboAttrLogAdapter(                      \
      Kiv::Ptr<t const> const& member);                                   \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> n##NboAttrLogAdapterDel(         \
      Kiv::Ptr<t> const& member);                                         \
  /* The type object's childAttrLogIs for this collection. */             \
  static void EXTMGR_AL_NAME(kiv, n, ChildAttrLogIs)(                     \
      Kiv::Ptr<Kiv::PtrInterface> const& child,                           \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out);
#define EXTMGR_AL_SADECL_none(n, id, t)

// The notifiee adapter's forwarders.
#define EXTMGR_AL_FWD(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_FWD, n, id, t, r)
// A scalar's is defined beside the adapter's handler (ValueOutput.cpp),
// which it carries inline: a change makes one call from the mutator.
#define EXTMGR_AL_FWD_scalar(n, id, t) void EXTMGR_AL_NAME(on, n, )() override;
// Guarded as a whole (kivGuardsItself): a string's handler may raise.
#define EXTMGR_AL_FWD_string(n, id, t)                          \
  void EXTMGR_AL_NAME(on, n, )() override {                     \
    Sa* const sa = reactorAdapter();                            \
    if (!sa) return;                                            \
    ::Extension::attrlog::prefetchLines(sa);                    \
    this->guarded(id, [sa] { sa->EXTMGR_AL_NAME(on, n, )(); }); \
  }
#define EXTMGR_AL_FWD_ref(n, id, t)                                            \
  void EXTMGR_AL_NAME(on, n, )(::Extension::attrlog::KeyArg<t> key) override { \
    if (Sa* const sa = reactorAdapter()) sa->EXTMGR_AL_NAME(on, n, )(key);     \
  }
#define EXTMGR_AL_FWD_coll(n, id, t) EXTMGR_AL_FWD_ref(n, id, t)
#define EXTMGR_AL_FWD_none(n, id, t)

// The dirty bits: kivIsXDirtyIs for scalars, kivXHasSyncedIs for
// collections.
#define EXTMGR_AL_BIT(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_BIT, n, id, t, r)
#define EXTMGR_AL_BIT_scalar(n, id, t)                              \
  void EXTMGR_AL_NAME(kivIs, n, DirtyIs)(bool v) { attrIs(id, v); } \
  bool EXTMGR_AL_NAME(kivIs, n, Dirty)() const { return attr(id); }
#define EXTMGR_AL_BIT_string(n, id, t) EXTMGR_AL_BIT_scalar(n, id, t)
#define EXTMGR_AL_BIT_ref(n, id, t)                                   \
  void EXTMGR_AL_NAME(kiv, n, HasSyncedIs)(bool v) { attrIs(id, v); } \
  bool EXTMGR_AL_NAME(kiv, n, HasSynced)() const { return attr(id); }
#define EXTMGR_AL_BIT_coll(n, id, t) EXTMGR_AL_BIT_ref(n, id, t)
#define EXTMGR_AL_BIT_none(n, id, t)

// The per-key dirty maps of the collections.
#define EXTMGR_AL_MAP(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_MAP, n, id, t, r)
#define EXTMGR_AL_MAP_ref(n, id, t)                                            \
  using EXTMGR_AL_NAME(KivKivIs, n, Dirty) = ::Extension::attrlog::DirtyEntry< \
      ::Extension::attrlog::MemberKey<t>::Key>;                                \
  using EXTMGR_AL_NAME(KivIs, n, DirtyMap) =                                   \
      ::Extension::attrlog::DirtyMap<::Extension::attrlog::MemberKey<t>::Key>; \
  EXTMGR_AL_NAME(KivIs, n, DirtyMap) & EXTMGR_AL_NAME(kivIs, n, Dirty)() {     \
    return n##Dirty_;                                                          \
  }                                                                            \
  EXTMGR_AL_NAME(KivIs, n, DirtyMap)                                           \
  const& EXTMGR_AL_NAME(kivIs, n, Dirty)() const { return n##Dirty_; }         \
  void EXTMGR_AL_NAME(newKivIs, n, Dirty)(::Extension::attrlog::KeyArg<t> k,   \
                                          bool v) {                            \
    ::Extension::attrlog::dirtyNew(                                            \
        n##Dirty_, ::Extension::attrlog::MemberKey<t>::Key(k), v);             \
  }                                                                            \
  void EXTMGR_AL_NAME(kivIs, n, DirtyIs)(::Extension::attrlog::KeyArg<t> k,    \
                                         bool v) {                             \
    ::Extension::attrlog::dirtyIs(                                             \
        n##Dirty_, ::Extension::attrlog::MemberKey<t>::Key(k), v);             \
  }                                                                            \
  bool EXTMGR_AL_NAME(kivIs, n, DirtyDel)(::Extension::attrlog::KeyArg<t> k) { \
    return ::Extension::attrlog::dirtyDel(                                     \
        n##Dirty_, ::Extension::attrlog::MemberKey<t>::Key(k));                \
  }                                                                            \
  template <class It>                                                          \
  void EXTMGR_AL_NAME(kivIs, n, DirtyDel)(It & it) {                           \
    n##Dirty_.deleteMember(it.ptr());                                          \
  }                                                                            \
                                                                               \
 private:                                                                      \
  EXTMGR_AL_NAME(KivIs, n, DirtyMap) n##Dirty_;                                \
                                                                               \
 public:
#define EXTMGR_AL_MAP_coll(n, id, t) EXTMGR_AL_MAP_ref(n, id, t)
#define EXTMGR_AL_MAP_scalar(n, id, t)
#define EXTMGR_AL_MAP_string(n, id, t)
#define EXTMGR_AL_MAP_none(n, id, t)

#define EXTMGR_AL_ATTRS_InstallationConfig EXTMGR_INSTALLATIONCONFIG_ATTRS
#define EXTMGR_AL_ATTRS_Config EXTMGR_CONFIG_ATTRS
#define EXTMGR_AL_ATTRS_Rpm EXTMGR_RPM_ATTRS
#define EXTMGR_AL_ATTRS_Info EXTMGR_INFO_ATTRS
#define EXTMGR_AL_ATTRS_Status EXTMGR_STATUS_ATTRS

namespace Extension::attrlog {

template <class X>
class DirtyBits;
template <class X>
class SaAdapter;
template <class X>
class SaFlowOut;

template <class X>
class AdapterBase;

// Room for an adapter's notifiee inside the adapter: one allocation and one
// object per member, not two. The notifiee sits at the start of this part,
// so it finds its adapter by a static cast from here (AdapterBase::owner).
template <class X>
struct NotifieeRoom {
  alignas(AdapterBase<X>) std::byte bytes[sizeof(AdapterBase<X>)];
};

// What the stream adapters of the five types share, written once over
// each type's tables (attrlog/Adapters.cpp). X::KivNboAttrLogSa adds the
// per-attribute handlers; its notifiee on the entity is SaAdapter<X>, made
// inside the adapter, its flow-out SaFlowOut<X>.
//
// The two have counts of their own: a notification pass holds the notifiee
// while it calls it. When the adapter's count ends while something still
// holds the notifiee, the notifiee leaves its entity and the adapter goes
// silent; the release of the notifiee's last holder frees both.
template <class X>
class EXTMGR_EXPORT SaBase : public Kiv::Entity::KivNboAttrLogSa,
                             public NotifieeRoom<X> {
 public:
  using FlowOut = SaFlowOut<X>;
  using KivNboAttrLogSaAdapter_ = SaAdapter<X>;

  ~SaBase() override;
  void hasNotificationActiveIs(bool b) override;
  void notifierIs(Kiv::Ptr<Kiv::PtrInterface const> const& n) override;
  Kiv::AttributeId handleAttrFlowOut(Kiv::AttributeId start) override;
  void freeResyncState(Kiv::Ptr<Kiv::NboAttrLog::FlowOut> const& f) override;
  void kivInstantiateSerialize() override;
  // Inline: the handlers ask for the entity at every change.
  Kiv::Entity const* kivNotifierEntity() const override {
    return static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier());
  }
  Kiv::Entity* kivNotifierEntity() override {
    return const_cast<X*>(
        static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier()));
  }
  void doSerializeOrphan() override;
  Kiv::Ptr<Kiv::NboAttrLog::FlowOut> flowOutIs(
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, Kiv::ConnectDesc const& desc,
      bool initial, Kiv::AttributeId start) override;
  void doNotification(Kiv::AttributeId attr, void* key) override;
  void syncModeIs(SyncMode mode) override;
  void kivDoZombieReactors(bool z) override;
  void doRemountSelf(Kiv::Ptr<Kiv::NboAttrLog::Out> const& out) override;
  void prefetchForInput() const override;
  Kiv::Ptr<X> notifier() const;
  Kiv::Ptr<FlowOut> flowOut() const;
  KivNboAttrLogSaAdapter_* adapter() const {
    return std::launder(reinterpret_cast<KivNboAttrLogSaAdapter_*>(
        const_cast<std::byte*>(this->bytes)));
  }

 protected:
  SaBase(Kiv_BitSet flags, U32 arg, Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,
         Kiv::PtrInterface* channel);
  // The end of X::KivNboAttrLogSa's constructor, once its handlers are
  // there: the notifiee on the entity and the first sync-mode check.
  void attach(Kiv::Ptr<X> const& entity);
  void handleZeroRef() const override;

 private:
  // Takes the notifiee off its entity.
  void notifieeDetach();
};

// The adapter's notifiee on the entity: SaAdapter<X> adds a forwarder per
// attribute.
template <class X>
class EXTMGR_EXPORT AdapterBase : public X::Notifiee {
 public:
  using Sa = typename X::KivNboAttrLogSa;

  // Made by its adapter, in the adapter; it observes nothing until the
  // adapter attaches it.
  AdapterBase();
  ~AdapterBase() override;
  // The adapter that made it, or null once that adapter is going.
  Sa* reactorAdapter() const {
    Sa* const sa = owner();
    return sa->referenceWord() & Kiv::PtrInterface::kDestroying ? nullptr : sa;
  }
  void hasNotificationActiveIs(bool b) override;
  Kiv::Ptr<Kiv::PtrInterface> kivReactor() const override;
  Kiv::PtrInterface* kivRawReactor() const override;
  Kiv::StreamAdapter* kivRawStreamAdapter() const override;
  void onNotificationException(Kiv::AttributeId id) override;
  void onZeroReferences() override;
  virtual void kivDoZombieReactors(bool z);
  Kiv::Ptr<Sa> kivReactorAdapter() const;

 protected:
  // Runs f as a notification pass runs a callback: this notifiee held,
  // inside an exception boundary, what f throws reported. A forwarder's
  // paths other than its common case take it: the notifiee guards itself.
  template <class F>
  [[gnu::noinline]] void guarded(Kiv::AttributeId aid, F const& f) {
    Kiv::Ptr<AdapterBase> const hold(this);
    try {
      Kiv::Expect scope(Kiv::Exception::kNone);
      f();
    } catch (...) {
      this->onNotificationException(aid);
    }
  }
  // Only once the adapter let it go: its last holder frees the adapter.
  void handleZeroRef() const override;

 private:
  // The room this notifiee was made in is part of its adapter.
  Sa* owner() const {
    auto* room =
        reinterpret_cast<NotifieeRoom<X>*>(const_cast<AdapterBase*>(this));
    return static_cast<Sa*>(room);
  }
};

// A flow-out's dirty word and what every type's flow-out shares:
// SaFlowOut<X> adds a per-key dirty map per collection.
template <class X>
class EXTMGR_EXPORT FlowOutBase : public Kiv::NboAttrLog::FlowOut {
 public:
  using KivDirtyBitSet0 = DirtyBits<X>;

  // Dirty from `start`: scalars with an id of at least start are dirty,
  // collections with an id below it synced (unsigned comparison).
  FlowOutBase(Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,
              Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> const& sa,
              Kiv::ConnectDesc const& desc, bool initial,
              Kiv::AttributeId start);
  ~FlowOutBase() override;
  bool hasDirtyAttributes() const override;
  KivDirtyBitSet0& kivDirtyBitSet0() { return dirty_; }
  KivDirtyBitSet0 const& kivDirtyBitSet0() const { return dirty_; }

 private:
  KivDirtyBitSet0 dirty_;
};

}  // namespace Extension::attrlog

// The per-type classes: the handlers, forwarders, bits and maps of X's
// attributes.
#define EXTMGR_AL_CLASSES(X)                                                   \
  class EXTMGR_EXPORT X::KivNboAttrLogSa final : public attrlog::SaBase<X> {   \
   public:                                                                     \
    KivNboAttrLogSa(Kiv_BitSet flags, Kiv::Ptr<X> const& entity, U32 arg,      \
                    Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,                 \
                    Kiv::PtrInterface* channel)                                \
        : SaBase(flags, arg, out, channel) {                                   \
      attach(entity);                                                          \
    }                                                                          \
    void handleAttrDeserialization(                                            \
        Kiv::AttributeId aid, DeserializationOptions options, unsigned length, \
        Kiv::Ptr<Kiv::NboAttrLog::In> const& in) override;                     \
    void handleAttrTransaction(Kiv::AttributeId aid, AttrTransactionType type, \
                               unsigned arg) override;                         \
    EXTMGR_AL_ATTRS_##X(EXTMGR_AL_SADECL)                                      \
  };
#define EXTMGR_AL_PARTS(X)                                   \
  template <>                                                \
  class EXTMGR_EXPORT DirtyBits<X> : public DirtyWord<X> {   \
   public:                                                   \
    EXTMGR_AL_ATTRS_##X(EXTMGR_AL_BIT)                       \
  };                                                         \
  template <>                                                \
  class EXTMGR_EXPORT SaAdapter<X> : public AdapterBase<X> { \
   public:                                                   \
    using AdapterBase::AdapterBase;                          \
    EXTMGR_AL_ATTRS_##X(EXTMGR_AL_FWD)                       \
  };                                                         \
  template <>                                                \
  class EXTMGR_EXPORT SaFlowOut<X> : public FlowOutBase<X> { \
   public:                                                   \
    using FlowOutBase::FlowOutBase;                          \
    EXTMGR_AL_ATTRS_##X(EXTMGR_AL_MAP)                       \
  };                                                         \
  extern template class SaBase<X>;                           \
  extern template class AdapterBase<X>;                      \
  extern template class FlowOutBase<X>;

EXTMGR_AL_OUTPUTS(InstallationConfig, EXTMGR_INSTALLATIONCONFIG_ATTRS)
EXTMGR_AL_OUTPUTS(Config, EXTMGR_CONFIG_ATTRS)
EXTMGR_AL_OUTPUTS(Rpm, EXTMGR_RPM_ATTRS)
EXTMGR_AL_OUTPUTS(Info, EXTMGR_INFO_ATTRS)
EXTMGR_AL_OUTPUTS(Status, EXTMGR_STATUS_ATTRS)

namespace Extension {
// Members before their owners: a parent's adapter names its members'.
EXTMGR_AL_CLASSES(InstallationConfig)
EXTMGR_AL_CLASSES(Rpm)
EXTMGR_AL_CLASSES(Info)
EXTMGR_AL_CLASSES(Config)
EXTMGR_AL_CLASSES(Status)
}  // namespace Extension

namespace Extension::attrlog {
EXTMGR_AL_PARTS(InstallationConfig)
EXTMGR_AL_PARTS(Rpm)
EXTMGR_AL_PARTS(Info)
EXTMGR_AL_PARTS(Config)
EXTMGR_AL_PARTS(Status)
}  // namespace Extension::attrlog
