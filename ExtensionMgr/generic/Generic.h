// The generic interfaces of the Extension model: per entity type
// X::GenericIf_ with its notifiee adapter X::GenericIf_::GenericIf_Adapter_,
// and the value interfaces of InfoKey and the four enumerations.
//
// One implementation serves the five entity types: generic::EntityGenericIf
// dispatches attribute operations, iteration and delivery over the type's
// Binding, which is built from the schema's attribute tables. The entity
// classes add only what needs their C++ names: the typed callbacks, listed
// per type in EXTMGR_GENERIC_CALLBACKS_X.
//
// An entity's interface holds its entity counted; its adapter sits on the
// entity's notifiee list (behind the stream adapters), weak, and forwards
// every callback to the interface, which turns it into onAttribute events.
// Keyed collection callbacks that the framework holds for later delivery are
// counted in the adapter's per-collection slot (X::NotifieeConst::
// <collection>KivSlot): when delivered, one held notification gives the
// keyed event with the latest key, several give one keyless event.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "ExtensionMgr/Export.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/GenericIf.h"

namespace Extension {

// Callbacks per type beyond onIsNondestructing, in attribute order:
// S(callback, attribute) for a scalar, C(callback, attribute, key parameter)
// for a collection.
// clang-format off
#define EXTMGR_GENERIC_CALLBACKS_INSTALLATIONCONFIG(S, C) \
  S(onForce, force)
#define EXTMGR_GENERIC_CALLBACKS_CONFIG(S, C) \
  S(onExtensionsDir, extensionsDir)           \
  C(onInstallation, installation, U32)
#define EXTMGR_GENERIC_CALLBACKS_RPM(S, C) \
  S(onPackageName, packageName)            \
  S(onVersion, version)                    \
  S(onRelease, release)                    \
  S(onVendor, vendor)                      \
  S(onSummary, summary)                    \
  S(onDescription, description)            \
  S(onUrl, url)                            \
  S(onLicense, license)                    \
  S(onInstalledSize, installedSize)
#define EXTMGR_GENERIC_CALLBACKS_INFO(S, C)  \
  S(onFilepath, filepath)                    \
  S(onPresence, presence)                    \
  S(onPresenceDetail, presenceDetail)        \
  S(onStatus, status)                        \
  S(onStatusDetail, statusDetail)            \
  S(onFormat, format)                        \
  S(onPrimaryRpm, primaryRpm)                \
  C(onRpm, rpm, Kiv::Name)                   \
  C(onInstalledRpm, installedRpm, Kiv::Name)
#define EXTMGR_GENERIC_CALLBACKS_STATUS(S, C)     \
  C(onInfo, info, InfoKey const&)                 \
  S(onInitializationStatus, initializationStatus) \
  S(onInitializationStatusDetail, initializationStatusDetail)
// clang-format on

namespace generic {

// The schema's name for a C++ type the model uses.
template <class T>
constexpr schema::ValueType valueTypeOf() {
  if constexpr (std::is_same_v<T, bool>)
    return schema::ValueType::Bool;
  else if constexpr (std::is_same_v<T, Kiv::U32>)
    return schema::ValueType::U32;
  else if constexpr (std::is_same_v<T, Kiv::U64>)
    return schema::ValueType::U64;
  else if constexpr (std::is_same_v<T, Kiv::String8>)
    return schema::ValueType::String8;
  else if constexpr (std::is_same_v<T, Kiv::Name>)
    return schema::ValueType::Name;
  else if constexpr (std::is_same_v<T, InfoKey>)
    return schema::ValueType::InfoKey;
  else if constexpr (std::is_same_v<T, Info::Presence>)
    return schema::ValueType::Presence;
  else if constexpr (std::is_same_v<T, Info::Status>)
    return schema::ValueType::Status;
  else if constexpr (std::is_same_v<T, Info::Format>)
    return schema::ValueType::Format;
  else if constexpr (std::is_same_v<T, Status::InitializationStatus>)
    return schema::ValueType::InitializationStatus;
  else if constexpr (std::is_same_v<T, InstallationConfig>)
    return schema::ValueType::InstallationConfig;
  else if constexpr (std::is_same_v<T, Rpm>)
    return schema::ValueType::Rpm;
  else {
    static_assert(std::is_same_v<T, Info>, "not a value type of the schema");
    return schema::ValueType::Info;
  }
}

// The type object of a value type the model uses.
template <class T>
Kiv::KivType* typeOf() {
  return schema::valueTypeObject(valueTypeOf<T>());
}

class EntityGenericIf;

// ---- The per-type tables. Keys and values pass as untyped addresses of a
// value of the key's or argument's C++ type; iterators as heap objects of
// the collection's iterator type.

struct CollectionOps {
  Kiv::KivType* (*keyType)();
  std::string_view keyName;  // in error texts: "index", "name", "key"
  bool owning;
  // Owning collections: the add's arguments, names from the schema and
  // types from the create-or-get operation.
  std::span<schema::Param const> argNames;
  std::span<Kiv::KivType* (*const)()> argTypes;
  // Referencing collections: the type of the member that an add takes.
  Kiv::KivType* (*elementType)();

  // The member with the key (for a reference, the referenced entity).
  Kiv::PtrInterface* (*find)(Kiv::Entity const&, void const* key);
  Kiv::U32 (*count)(Kiv::Entity const&);
  Kiv::U32 (*version)(Kiv::Entity const&);
  // Owning: create or get from the arguments; referencing: args[0] is the
  // member (or null), and nothing is returned.
  Kiv::Ptr<Kiv::PtrInterface> (*add)(Kiv::Entity&, void const* const* args);
  Kiv::Ptr<Kiv::PtrInterface> (*del)(Kiv::Entity&, void const* key);

  void* (*iterFirst)(Kiv::Entity const&);
  // On the member with exactly the key, or on none.
  void* (*iterAt)(Kiv::Entity const&, void const* key);
  void (*iterInc)(void*);
  void* (*iterClone)(void const*);
  void (*iterDel)(void*);
  Kiv::PtrInterface* (*iterMember)(void const*);
  Kiv::Ptr<Kiv::GenericIf> (*iterKey)(void const*);

  // The adapter's slot of this collection.
  void (*slotKeyIs)(Kiv::Entity::NotifieeConst&, void const* key);
  unsigned char* (*slotCount)(Kiv::Entity::NotifieeConst&);
  Kiv::Ptr<Kiv::GenericIf> (*slotKey)(Kiv::Entity::NotifieeConst const&,
                                      bool isConst);
};

// One model attribute (258 up). The framework's attributes of the tables
// (isNondestructing, kivHasAttrLogInterface, fwkKey) have a null desc.
struct AttrOps {
  schema::AttrDesc const* desc;
  Kiv::Ptr<Kiv::GenericIf> (*read)(Kiv::Entity const&, bool isConst);
  void (*write)(Kiv::Entity&, Kiv::GenericIf const& value);  // mutators
  CollectionOps const* coll;
  // Scalars with a mutator and collections have a callback.
  bool hasCallback() const { return write || coll; }
};

struct Binding {
  schema::TypeDesc const* type;
  Kiv::KivType* (*fwkType)();
  std::span<AttrOps const> attrs;  // in id order
  Kiv::Ptr<Kiv::Entity::NotifieeConst> (*adapterIs)(Kiv::Entity*,
                                                    EntityGenericIf*);
  void (*adapterReactorIs)(Kiv::Entity::NotifieeConst&, EntityGenericIf*);
  void (*adapterZombiesIs)(Kiv::Entity::NotifieeConst&, bool);
  Kiv::Ptr<Kiv::GenericIf> (*make)(Kiv::Entity*, bool isConst);
};

// An argument list read for `names` of `types`: the copied element queue
// and the address of each argument's value in it. A missing or null
// argument raises TypeException with its name, one too many
// UnknownArgException with `owner`.
struct ArgList {
  Kiv::GenericIf::List::Queue queue;
  std::vector<void const*> at;
};
ArgList readArgs(Kiv::GenericIf const* list,
                 std::span<schema::Param const> names,
                 std::span<Kiv::KivType* (*const)()> types,
                 Kiv::String8 const& owner);

// ---- What the five entity interfaces share

class EXTMGR_EXPORT EntityGenericIf : public Kiv::GenericIfEntity {
 public:
  ~EntityGenericIf() override;

  // Suspends or resumes the interface and its adapter together.
  void hasNotificationActiveIs(bool v) override;
  // The adapter moves to n; the interface keeps n only if the adapter took
  // it (an entity of the type), and never joins the entity's list itself.
  void notifierIs(Kiv::Ptr<Kiv::PtrInterface const> const& n) override;
  // Delivers what the framework word holds (Kiv/Activity.h): an attribute's
  // event; for -1 and -2 every callback in attribute order, collections
  // keyed for -1 (as their slots allow) and keyless for -2.
  void handleNotification(Kiv::ActivityConfig* cfg) override;

  Kiv::KivType* type() const override;
  Kiv::AttributeId attributeId(Kiv::String8 name) const override;
  Kiv::Ptr<Kiv::GenericIf> attributeOp(
      AttributeOp const& op, Kiv::Ptr<Kiv::GenericIf const> const& key,
      Kiv::Ptr<Kiv::GenericIf> const& value) override;
  void kivDoZombieReactors(bool z) override;

  AttributeIteratorConst attributeIteratorConst(
      Kiv::AttributeId id) const override;
  AttributeIteratorConst attributeIteratorKeyConst(
      Kiv::AttributeId id,
      Kiv::Ptr<Kiv::GenericIf const> const& key) const override;
  Kiv::Ptr<Kiv::GenericIf> attributeIterator_iterObj(
      AttributeIteratorConst const& it) override;
  using GenericIfEntity::attributeIterator_iterObj;
  IteratorHandle attributeIterator_iterInc(
      AttributeIteratorConst const& it) const override;
  Kiv::Ptr<Kiv::GenericIf> attributeIterator_iterKey(
      AttributeIteratorConst const& it) const override;
  IteratorHandle attributeIterator_iterClone(
      AttributeIteratorConst const& it) const override;
  bool attributeIterator_nonNull(
      AttributeIteratorConst const& it) const override;
  IteratorHandle attributeIterator_iterDel(
      AttributeIteratorConst const& it) const override;

  Kiv::Ptr<Kiv::GenericIf> clone() override;
  using GenericIf::clone;

  // Changes of isNondestructing reach the interface but make no event.
  void onIsNondestructing();

  Kiv::Entity::NotifieeConst* kivAdapter() const { return adapter_.ptr(); }

 protected:
  EntityGenericIf(Binding const& binding, Kiv::Ptr<Kiv::Entity> const& entity,
                  bool isConst);

  // The callback of scalar `id`: its event now, unless the framework holds
  // it for later.
  void kivScalarEvent(Kiv::AttributeId id);
  // The keyed callback of collection `id`: the key goes to the adapter's
  // slot, then the keyed event now unless the framework holds it.
  void kivKeyedEvent(Kiv::AttributeId id, void const* key);

 private:
  AttrOps const* attr(Kiv::AttributeId id) const;
  CollectionOps const* collection(AttributeIteratorConst const& it) const;
  void keyedEvent(AttrOps const& a);
  void deliver(AttrOps const& a, bool keyed);

  Binding const& binding_;
  Kiv::Ptr<Kiv::Entity::NotifieeConst> adapter_;
};

// The adapter's shared part. E is the entity type, G its interface.
template <class E, class G>
class Adapter : public E::Notifiee {
 public:
  Adapter(Kiv::Ptr<E> const& entity, EntityGenericIf* g) : reactor_(g) {
    this->isRegisteredNotifieeIs(true);
    this->notifierIs(entity);
    this->isWeakReferenceIs(true);
  }

  Kiv::Ptr<G> kivReactorAdapter() const {
    return Kiv::Ptr<G>(static_cast<G*>(reactor_));
  }
  void kivReactorAdapterIs(EntityGenericIf* g) { reactor_ = g; }
  Kiv::Ptr<Kiv::PtrInterface> kivReactor() const override {
    return Kiv::Ptr<Kiv::PtrInterface>(reactor_);
  }
  Kiv::PtrInterface* kivRawReactor() const override { return reactor_; }

  // Echoes to the interface, unless the adapter is being torn down; the
  // interface, already switched, does not echo back.
  void hasNotificationActiveIs(bool v) override {
    if (v == this->hasNotificationActive()) return;
    Kiv::PtrInterface::NotifieeConst::hasNotificationActiveIs(v);
    if (reactor_ && !this->kivMarkedForDeletion())
      reactor_->hasNotificationActiveIs(v);
  }
  virtual void kivDoZombieReactors(bool z) {
    if (z == this->kivMarkedForDeletion()) return;
    if (this->notifier()) this->hasNotificationActiveIs(!z);
    this->kivMarkedForDeletionIs(z);
  }

  void onNotificationException(Kiv::AttributeId id) override {
    forward([id](G& g) {
      g.Kiv::PtrInterface::NotifieeConst::onNotificationException(id);
    });
  }
  void onZeroReferences() override {
    forward(
        [](G& g) { g.Kiv::PtrInterface::NotifieeConst::onZeroReferences(); });
    this->hasNotificationActiveIs(false);
  }
  void onIsNondestructing() override {
    forward([](G& g) { g.onIsNondestructing(); });
  }

 protected:
  // The interface is held for the call: its subscriber may release it.
  template <class F>
  void forward(F f) const {
    if (!reactor_) return;
    Kiv::Ptr<G> hold = kivReactorAdapter();
    f(*hold);
  }

 private:
  EntityGenericIf* reactor_;
};

// A new, active interface of type E over e (which may be null).
template <class E>
Kiv::Ptr<Kiv::GenericIf> entityGenericIf(E* e, bool isConst) {
  auto g = Kiv::Ptr<typename E::GenericIf_>::adopt(
      new typename E::GenericIf_(Kiv::Ptr<E>(e), isConst));
  g->hasNotificationActiveIs(true);
  return g;
}

// ---- The value interfaces' shared part, for the enumerations. Self is the
// named class, D the enumeration's table, T its type object.

template <class Self, class V, schema::EnumDesc const* D, Kiv::KivType* (*T)()>
class EnumGenericIf : public Kiv::GenericIf {
 public:
  EnumGenericIf(V v, bool isConst)
      : GenericIf(isConst), value_(static_cast<Kiv::U32>(v)) {
    Kiv::PtrInterface::NotifieeConst::isRegisteredNotifieeIs(true);
  }

  static Kiv::Ptr<Kiv::GenericIf> valueIs(V v, bool isConst) {
    auto g = Kiv::Ptr<Self>::adopt(new Self(v, isConst));
    g->hasNotificationActiveIs(true);
    return g;
  }

  V value() const { return static_cast<V>(value_); }
  // Not limited by isConst.
  virtual void valIs(V v) { value_ = static_cast<Kiv::U32>(v); }

  Kiv::KivType* type() const override { return T(); }
  // The value, 32 bits wide, for the enumeration's own type object alone.
  void const* voidPtrIs(Kiv::Ptr<Kiv::KivType const> const& t) const override {
    if (t.ptr() != T()) throwTypeException(shortName().c_str());
    return &value_;
  }
  Kiv::String8 strRep() const override { return valueToStrep(value()); }
  Kiv::AttributeId attributeId(Kiv::String8 name) const override {
    if (name.view() == schema::kEnumValueAttr) return kValueAttr;
    return GenericIf::attributeId(std::move(name));
  }
  // The value attribute gives a writable copy, whatever this interface's
  // isConst and the operation; there is no other attribute.
  Kiv::Ptr<Kiv::GenericIf> attributeOp(
      AttributeOp const& op, Kiv::Ptr<Kiv::GenericIf const> const&,
      Kiv::Ptr<Kiv::GenericIf> const&) override {
    if (op.attributeId() != kValueAttr)
      throwUnknownAttrException(shortName().c_str());
    return valueIs(value(), false);
  }
  Kiv::Ptr<Kiv::GenericIf> clone() override {
    return valueIs(value(), isConst());
  }
  using GenericIf::clone;

 private:
  static constexpr Kiv::AttributeId kValueAttr = 1;
  static Kiv::String8 shortName() { return Kiv::String8(D->shortName); }

  Kiv::U32 value_;
};

}  // namespace generic

// ---- The entity interfaces

#define EXTMGR_GENERIC_SCALAR_DECL(callback, attr) \
  void callback() { kivScalarEvent(Attr::attr); }
#define EXTMGR_GENERIC_COLLECTION_DECL(callback, attr, K)   \
  void callback(K key) { kivKeyedEvent(Attr::attr, &key); } \
  void callback() { onAttribute(Attr::attr); }
#define EXTMGR_GENERIC_LIST_CONSTRUCTOR()                   \
  /* A writable interface over a new free entity made from  \
     the argument list `args`. */                           \
  static Kiv::Ptr<Kiv::GenericIf> genericIfListConstructor( \
      Kiv::Ptr<Kiv::GenericIf const> const& args);
#define EXTMGR_GENERIC_NO_LIST_CONSTRUCTOR()
#define EXTMGR_GENERIC_SCALAR_FORWARD(callback, attr) \
  void callback() override {                          \
    forward([](auto& g) { g.callback(); });           \
  }
#define EXTMGR_GENERIC_COLLECTION_FORWARD(callback, attr, K) \
  void callback(K key) override {                            \
    forward([&key](auto& g) { g.callback(key); });           \
  }                                                          \
  void callback() override {                                 \
    forward([](auto& g) { g.callback(); });                  \
  }

// X::GenericIf_ and X::GenericIf_::GenericIf_Adapter_.
#define EXTMGR_GENERIC_ENTITY_CLASSES(X, CALLBACKS, LIST_CONSTRUCTOR)         \
  class EXTMGR_EXPORT X::GenericIf_ final : public generic::EntityGenericIf { \
   public:                                                                    \
    class GenericIf_Adapter_;                                                 \
    GenericIf_(Kiv::Ptr<X> const& entity, bool isConst);                      \
    ~GenericIf_() override;                                                   \
    X* obj() override;                                                        \
    X const* obj() const override;                                            \
    CALLBACKS(EXTMGR_GENERIC_SCALAR_DECL, EXTMGR_GENERIC_COLLECTION_DECL)     \
    LIST_CONSTRUCTOR()                                                        \
    static generic::Binding const& kivBinding();                              \
  };                                                                          \
  class EXTMGR_EXPORT X::GenericIf_::GenericIf_Adapter_ final                 \
      : public generic::Adapter<X, X::GenericIf_> {                           \
   public:                                                                    \
    using Adapter::Adapter;                                                   \
    static Kiv::Ptr<GenericIf_Adapter_> GenericIf_Adapter_Is(                 \
        Kiv::Ptr<X> const& entity, generic::EntityGenericIf* g) {             \
      auto a = Kiv::Ptr<GenericIf_Adapter_>::adopt(                           \
          new GenericIf_Adapter_(entity, g));                                 \
      a->hasNotificationActiveIs(true);                                       \
      return a;                                                               \
    }                                                                         \
    CALLBACKS(EXTMGR_GENERIC_SCALAR_FORWARD,                                  \
              EXTMGR_GENERIC_COLLECTION_FORWARD)                              \
  };

EXTMGR_GENERIC_ENTITY_CLASSES(InstallationConfig,
                              EXTMGR_GENERIC_CALLBACKS_INSTALLATIONCONFIG,
                              EXTMGR_GENERIC_NO_LIST_CONSTRUCTOR)
EXTMGR_GENERIC_ENTITY_CLASSES(Config, EXTMGR_GENERIC_CALLBACKS_CONFIG,
                              EXTMGR_GENERIC_LIST_CONSTRUCTOR)
EXTMGR_GENERIC_ENTITY_CLASSES(Rpm, EXTMGR_GENERIC_CALLBACKS_RPM,
                              EXTMGR_GENERIC_LIST_CONSTRUCTOR)
EXTMGR_GENERIC_ENTITY_CLASSES(Info, EXTMGR_GENERIC_CALLBACKS_INFO,
                              EXTMGR_GENERIC_LIST_CONSTRUCTOR)
EXTMGR_GENERIC_ENTITY_CLASSES(Status, EXTMGR_GENERIC_CALLBACKS_STATUS,
                              EXTMGR_GENERIC_LIST_CONSTRUCTOR)

// ---- The value interfaces

// The interface of an InfoKey: attributes filename (2), generation (3) and
// hash (4, taking an empty argument list as its key); comparisons 256 to 262
// on attribute 0. Declared in InfoKey, defined here: the schema header that
// declares InfoKey stays free of the generic interfaces.
class EXTMGR_EXPORT InfoKey::GenericIf_ final : public Kiv::GenericIf {
 public:
  GenericIf_(InfoKey const& key, bool isConst);
  ~GenericIf_() override;
  static Kiv::Ptr<Kiv::GenericIf> GenericIf_Is(InfoKey const& key,
                                               bool isConst);
  // An empty list gives the default key; otherwise filename and generation.
  static Kiv::Ptr<Kiv::GenericIf> genericIfListConstructor(
      Kiv::Ptr<Kiv::GenericIf const> const& args);

  InfoKey const& value() const { return value_; }
  // Not limited by isConst.
  virtual void valIs(InfoKey const& key) { value_ = key; }

  Kiv::KivType* type() const override;
  void const* voidPtrIs(Kiv::Ptr<Kiv::KivType const> const& t) const override;
  Kiv::String8 strRep() const override;
  Kiv::AttributeId attributeId(Kiv::String8 name) const override;
  Kiv::Ptr<Kiv::GenericIf> attributeOp(
      AttributeOp const& op, Kiv::Ptr<Kiv::GenericIf const> const& key,
      Kiv::Ptr<Kiv::GenericIf> const& value) override;
  Kiv::Ptr<Kiv::GenericIf> clone() override;
  using GenericIf::clone;

 private:
  InfoKey value_;
};

#define EXTMGR_GENERIC_ENUM_CLASS(Owner, E, desc)                            \
  class EXTMGR_EXPORT Owner::E##_GenericIf_ final                            \
      : public generic::EnumGenericIf<Owner::E##_GenericIf_, Owner::E,       \
                                      &schema::desc, &Owner::_fwkType_##E> { \
   public:                                                                   \
    using EnumGenericIf::EnumGenericIf;                                      \
  };
EXTMGR_ENUMS(EXTMGR_GENERIC_ENUM_CLASS)
#undef EXTMGR_GENERIC_ENUM_CLASS

}  // namespace Extension
