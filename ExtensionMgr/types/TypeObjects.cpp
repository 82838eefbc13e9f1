// The ten type objects: one process-wide Kiv::KivType per type of the
// model, created by its accessor and never destroyed.
#include <atomic>
#include <string_view>

#include "ExtensionMgr/ExtensionMgr.h"
#include "ExtensionMgr/attrlog/AttrLog.h"
#include "ExtensionMgr/generic/Generic.h"
#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/NboAttrLog.h"
#include "Kiv/Text.h"

namespace Extension {

namespace {

// The last part of a qualified name: the name each type object is
// constructed with (two types share "Status").
constexpr std::string_view shortName(std::string_view qualified) {
  // The last separator counts, so an owner's name goes too: in "Extension::Rpm" it stands at 9 and
  // substr(11) leaves "Rpm". A name without "::" is returned whole. The result is a view into the
  // argument and lives no longer than its text.
  auto const at = qualified.rfind("::");
  return at == std::string_view::npos ? qualified : qualified.substr(at + 2);
}

// Used by the type objects' constructors, so that each name comes from its schema descriptor and
// is not spelled a second time here.
Kiv::Name typeName(std::string_view qualified) {
  return Kiv::Name(shortName(qualified));
}

// Name of the collection attribute `id` of an entity type.
std::string_view collectionName(std::span<schema::AttrDesc const> attrs,
                                Kiv::AttributeId id) {
  // An id that the table lacks gives an empty view instead of a null dereference. The view borrows
  // the descriptor's name, so comparing a collection name with it copies nothing.
  schema::AttrDesc const* a = schema::findAttr(attrs, id);
  return a ? a->name : std::string_view{};
}

// Singletons: null until the accessor creates the object; never reset.
// Atomic because every later call reads them without the set-up lock.
std::atomic<Kiv::KivType*> gInstallationConfigType{nullptr};
// An atomic pointer with a constant initialiser is set before any dynamic initialisation runs, so
// an accessor may be called from another file's static initialiser. The enumerations' singletons
// are statics inside their accessors, further down.
std::atomic<Kiv::KivType*> gConfigType{nullptr};
std::atomic<Kiv::KivType*> gRpmType{nullptr};
std::atomic<Kiv::KivType*> gInfoKeyType{nullptr};
std::atomic<Kiv::KivType*> gInfoType{nullptr};
std::atomic<Kiv::KivType*> gStatusType{nullptr};

// The accessor. The first call goes through the module's set-up (see
// typeObjectSetUp), which may run the registration and so create this very
// object before `make` is needed. `new` allocates through
// Kiv::VFPtrInterface, which also frees the memory if the constructor throws.
template <class T, bool isEntity>
Kiv::KivType* makeTypeObject() {
  // T is built without arguments, so one plain function pointer per type is all that
  // typeObjectSetUp needs in order to create the object.
  auto* t = new T();
  // Marked before the next statement hands the object to a Kiv::Ptr: the singleton keeps only a
  // plain pointer, so dropping a counted reference must not end the object's life.
  t->isNondestructingIs(true);
  // Entity types are constructed with Kiv::Entity's type object as base and are entered there once
  // fully built. Value types pass a null base, so the statement is compiled out for them; isEntity
  // must agree with the constructor.
  if constexpr (isEntity) t->base()->derivedTypeQEnq(Kiv::Ptr<Kiv::KivType>(t));
  return t;
}
// Fast path and slow path of the accessors: one atomic load once the object exists, the module's
// set-up before that. The singleton passed in must belong to T, since nothing here ties the two
// together.
template <class T, bool isEntity>
Kiv::KivType* typeObject(std::atomic<Kiv::KivType*>& singleton) {
  // Acquire pairs with the publication of the pointer: a thread that sees it non-null must also
  // see the object's constructed contents, as it takes no lock here.
  if (Kiv::KivType* t = singleton.load(std::memory_order_acquire)) return t;
  return typeObjectSetUp(singleton, &makeTypeObject<T, isEntity>);
}

Kiv::KivType::KivTypeFlags const kNoFlags{};

// ---- Creation from a peer's declaration

using Kiv_BitSet = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

// The constructor arguments, read one statement at a time so the reads
// happen in the order the log carries them; a failing read creates nothing.
template <class E>
Kiv::Ptr<Kiv::Entity> readEntity(Kiv::NboAttrLog::In& in) {
  // The general case, for entities whose declaration carries nothing but a name: Config, Rpm and
  // Status. Types with more constructor arguments need a specialisation.
  return Kiv::make<E>(Kiv::Name(in.nextString()));
}
template <>
Kiv::Ptr<Kiv::Entity> readEntity<InstallationConfig>(Kiv::NboAttrLog::In& in) {
  // Name, file name, index is the order on the wire. Reading them inside the make call would leave
  // the order to the compiler, as C++ does not fix the order in which function arguments are
  // evaluated.
  Kiv::Name name(in.nextString());
  Kiv::String8 filename = in.nextString();
  U32 const index = in.nextU32();
  return Kiv::make<InstallationConfig>(std::move(name), std::move(filename),
                                       index);
}
template <>
Kiv::Ptr<Kiv::Entity> readEntity<Info>(Kiv::NboAttrLog::In& in) {
  // The key takes its own fields from the stream, with the StreamBogon argument selecting that
  // constructor. The order of reads within the key is therefore settled there, and the entity is
  // made only after the key is complete.
  InfoKey const key(&in, Kiv::StreamBogon{});
  return Kiv::make<Info>(key);
}

template <class E>
Kiv::Ptr<Kiv::Entity> entityFromStream(
    Kiv::KivType const& type, Kiv::Ptr<Kiv::NboAttrLog::In> const& in) {
  // Checked before the dereference below, so a null stream ends in a range exception that names
  // the type, which is the only use made of `type`.
  if (!in)
    Kiv::throwRangeException(
        Kiv::format("%s cannot create an entity from a null stream",
                    type.qualifiedName().c_str()));
  return readEntity<E>(*in);
}

// The demultiplexer's flags, number and argument do not shape the entity.
#define EXTMGR_ENTITY_FROM_STREAM(E)                                        \
  using KivType::newEntity;                                                 \
  Kiv::Ptr<Kiv::Entity> newEntity(Kiv::Ptr<Kiv::NboAttrLog::In> const& in,  \
                                  Kiv_BitSet, unsigned, Kiv::PtrInterface*) \
      const override {                                                      \
    return entityFromStream<E>(*this, in);                                  \
  }

// Members of the owning collection `id` get their adapter from the parent's
// adapter on `out`; any other attribute is the framework's.
#define EXTMGR_CHILD_ATTR_LOG(E, attrs, id, hook)                 \
  void childAttrLogIs(Kiv::Ptr<Kiv::KivAttr const> const& attr,   \
                      Kiv::Ptr<Kiv::PtrInterface> const& child,   \
                      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out)  \
      const override {                                            \
    if (attr && attr->name().view() == collectionName(attrs, id)) \
      E::KivNboAttrLogSa::hook(child, out);                       \
    else                                                          \
      KivType::childAttrLogIs(attr, child, out);                  \
  }

// ---- Generic interface factories shared by the type objects

// Over obj if it is an E; over no entity otherwise.
template <class E>
Kiv::Ptr<Kiv::GenericIf> entityGenericIf(Kiv::PtrInterface* obj, bool c) {
  // dynamic_cast turns both a null obj and an object of another class into null, so the two cases
  // reach the generic layer alike.
  return generic::entityGenericIf<E>(dynamic_cast<E*>(obj), c);
}

// Over the entity that the reference text names (Kiv/Reference.h).
template <class E>
Kiv::Ptr<Kiv::GenericIf> entityGenericIf(Kiv::String8 const& text, bool c) {
  // Held in a local Ptr so that the entity stays referenced while the interface over it is being
  // built from the plain pointer.
  Kiv::Ptr<E> const e = Kiv::strepToValue<Kiv::Ptr<E>>(text);
  return generic::entityGenericIf<E>(e.ptr(), c);
}

// The argument picks the helper: an object pointer goes through the dynamic_cast version, a text
// through the reference parser. Both pass isConst on unchanged.
#define EXTMGR_ENTITY_GENERIC_IF(E)                                          \
  Kiv::Ptr<Kiv::GenericIf> genericIf_(Kiv::PtrInterface* obj, bool isConst)  \
      const override {                                                       \
    return entityGenericIf<E>(obj, isConst);                                 \
  }                                                                          \
  Kiv::Ptr<Kiv::GenericIf> genericIf(Kiv::String8 const& text, bool isConst) \
      const override {                                                       \
    return entityGenericIf<E>(text, isConst);                                \
  }
// The list constructor; the flag is not used: the result is writable.
#define EXTMGR_LIST_GENERIC_IF(G)                                             \
  Kiv::Ptr<Kiv::GenericIf> genericIf(Kiv::GenericIf const* args, bool)        \
      const override {                                                        \
    return G::genericIfListConstructor(Kiv::Ptr<Kiv::GenericIf const>(args)); \
  }

}  // namespace

// ---- Entity types

class InstallationConfig::_Type final : public Kiv::KivType {
 public:
  // The base's type object is fetched while the arguments are evaluated, so it exists before this
  // one is constructed and before makeTypeObject enters this one there.
  _Type()
      : KivType(typeName(schema::kInstallationConfigType.qualifiedName),
                nullptr, Kiv::Entity::_fwkType(), kNoFlags) {}
  ~_Type() override = default;

  // There is no creation by name alone for this type, because its constructor also needs a file
  // name and an index. The macro's using-declaration keeps the base's other newEntity overloads
  // visible, which the stream override would otherwise hide.
  EXTMGR_ENTITY_FROM_STREAM(InstallationConfig)

  EXTMGR_ENTITY_GENERIC_IF(InstallationConfig)

  Kiv::String8 kivMemberKeyStrep(Kiv::Entity const* m) const override {
    // Gives the member's key as text, the direction opposite to Config's kivMember, which parses
    // such a key as a U32; the two must agree on the key type. Null or an entity of another class
    // gives an empty string.
    auto const* e = dynamic_cast<InstallationConfig const*>(m);
    return e ? Kiv::valueToStrep(e->fwkKey()) : Kiv::String8();
  }
};

class Config::_Type final : public Kiv::KivType {
 public:
  _Type()
      : KivType(typeName(schema::kConfigType.qualifiedName), nullptr,
                Kiv::Entity::_fwkType(), kNoFlags) {}
  ~_Type() override = default;

  // The directory argument is ignored: the new entity is returned to the caller and is not entered
  // anywhere here.
  Kiv::Ptr<Kiv::Entity> newEntity(Kiv::Name const& name,
                                  Kiv::Dir*) const override {
    return Kiv::make<Config>(name);
  }
  // The using-declaration inside the macro also names the overload by name and directory, but a
  // class's own function with the same signature takes precedence, so the override above stays in
  // force.
  EXTMGR_ENTITY_FROM_STREAM(Config)
  EXTMGR_CHILD_ATTR_LOG(Config, schema::kConfigAttrs, Attr::installation,
                        kivInstallationChildAttrLogIs)
  EXTMGR_ENTITY_GENERIC_IF(Config)
  EXTMGR_LIST_GENERIC_IF(GenericIf_)
  Kiv::Ptr<Kiv::Entity> kivMember(Kiv::Entity* owner,
                                  Kiv::Name const& collection,
                                  Kiv::String8 const& key) const override {
    // The owner's class and the collection are settled before the key is parsed, so text meant for
    // another collection is never read as a U32. A mismatch gives a null Ptr.
    auto* c = dynamic_cast<Config*>(owner);
    if (!c || collection.view() != collectionName(schema::kConfigAttrs,
                                                  Config::Attr::installation))
      return {};
    return c->installation(Kiv::strepToValue<U32>(key));
  }
};

class Rpm::_Type final : public Kiv::KivType {
 public:
  _Type()
      : KivType(typeName(schema::kRpmType.qualifiedName), nullptr,
                Kiv::Entity::_fwkType(), kNoFlags) {}
  ~_Type() override = default;

  Kiv::Ptr<Kiv::Entity> newEntity(Kiv::Name const& name,
                                  Kiv::Dir*) const override {
    return Kiv::make<Rpm>(name);
  }
  EXTMGR_ENTITY_FROM_STREAM(Rpm)
  EXTMGR_ENTITY_GENERIC_IF(Rpm)
  EXTMGR_LIST_GENERIC_IF(GenericIf_)
  Kiv::String8 kivMemberKeyStrep(Kiv::Entity const* m) const override {
    // Info's kivMember parses the keys of its Rpm collections as Kiv::Name, so this text has to
    // stay readable as one.
    auto const* e = dynamic_cast<Rpm const*>(m);
    return e ? Kiv::valueToStrep(e->fwkKey()) : Kiv::String8();
  }
};

class Info::_Type final : public Kiv::KivType {
 public:
  _Type()
      : KivType(typeName(schema::kInfoType.qualifiedName), nullptr,
                Kiv::Entity::_fwkType(), kNoFlags) {}
  ~_Type() override = default;

  // An Info is made from a whole InfoKey, so it too has the stream form but no override for
  // creation by name. Of its two Rpm collections only `rpm` gets the child adapter below;
  // `installedRpm` takes the framework's branch, although kivMember serves both.
  EXTMGR_ENTITY_FROM_STREAM(Info)
  EXTMGR_CHILD_ATTR_LOG(Info, schema::kInfoAttrs, Attr::rpm,
                        kivRpmChildAttrLogIs)
  EXTMGR_ENTITY_GENERIC_IF(Info)
  EXTMGR_LIST_GENERIC_IF(GenericIf_)

  Kiv::Ptr<Kiv::Entity> kivMember(Kiv::Entity* owner,
                                  Kiv::Name const& collection,
                                  Kiv::String8 const& key) const override {
    // Both collections hold Rpm entities keyed by name, so the collection name alone decides which
    // one is searched. An unknown collection or an owner that is not an Info gives null.
    auto* info = dynamic_cast<Info*>(owner);
    if (!info) return {};
    if (collection.view() == collectionName(schema::kInfoAttrs, Attr::rpm))
      return info->rpm(Kiv::strepToValue<Kiv::Name>(key));
    if (collection.view() ==
        collectionName(schema::kInfoAttrs, Attr::installedRpm))
      return info->installedRpm(Kiv::strepToValue<Kiv::Name>(key));
    return {};
  }
  Kiv::String8 kivMemberKeyStrep(Kiv::Entity const* m) const override {
    auto const* e = dynamic_cast<Info const*>(m);
    // Unqualified, so that lookup can also reach an overload declared in Extension beside the key
    // type; the Kiv:: prefix used by the other types would rule that out.
    return e ? valueToStrep(e->fwkKey()) : Kiv::String8();
  }
};

class Status::_Type final : public Kiv::KivType {
 public:
  _Type()
      : KivType(typeName(schema::kStatusType.qualifiedName), nullptr,
                Kiv::Entity::_fwkType(), kNoFlags) {}
  ~_Type() override = default;

  Kiv::Ptr<Kiv::Entity> newEntity(Kiv::Name const& name,
                                  Kiv::Dir*) const override {
    return Kiv::make<Status>(name);
  }
  EXTMGR_ENTITY_FROM_STREAM(Status)
  EXTMGR_CHILD_ATTR_LOG(Status, schema::kStatusAttrs, Attr::info,
                        kivInfoChildAttrLogIs)
  EXTMGR_ENTITY_GENERIC_IF(Status)
  EXTMGR_LIST_GENERIC_IF(GenericIf_)
  Kiv::Ptr<Kiv::Entity> kivMember(Kiv::Entity* owner,
                                  Kiv::Name const& collection,
                                  Kiv::String8 const& key) const override {
    // Here the key is composite: the text is parsed as a whole InfoKey, the form that Info's
    // kivMemberKeyStrep has to produce.
    auto* s = dynamic_cast<Status*>(owner);
    if (!s ||
        collection.view() != collectionName(schema::kStatusAttrs, Attr::info))
      return {};
    return s->info(Kiv::strepToValue<InfoKey>(key));
  }
};

// ---- Value types

class InfoKey::_Type final : public Kiv::KivType {
 public:
  // A value type has no base, hence the second nullptr, and its accessor passes false for isEntity
  // to match.
  _Type()
      : KivType(typeName(schema::kInfoKeyType.qualifiedName), nullptr, nullptr,
                kNoFlags) {}
  ~_Type() override = default;

  // Null gives the default key (empty file name, generation 0).
  Kiv::Ptr<Kiv::GenericIf> genericIf(void const* value,
                                     bool isConst) const override {
    // The two arms of the conditional combine to a temporary, so a copy of the key is passed on
    // and not the caller's object. The cast is unchecked: value must point to an InfoKey.
    return InfoKey::GenericIf_::GenericIf_Is(
        value ? *static_cast<InfoKey const*>(value) : InfoKey(), isConst);
  }
  Kiv::Ptr<Kiv::GenericIf> genericIf(Kiv::String8 const& text,
                                     bool isConst) const override {
    return InfoKey::GenericIf_::GenericIf_Is(Kiv::strepToValue<InfoKey>(text),
                                             isConst);
  }
  // The third genericIf overload here. A GenericIf const* matches it exactly and so does not fall
  // into the void const* one, which would read the list as an InfoKey.
  EXTMGR_LIST_GENERIC_IF(InfoKey::GenericIf_)
};

// A value reaches an enumeration's type object as 32 bits; null gives 0.
#define EXTMGR_ENUM_TYPE_CLASS(Owner, E, desc)                                 \
  class Owner##_##E##__Type final : public Kiv::KivType {                      \
   public:                                                                     \
    Owner##_##E##__Type()                                                      \
        : KivType(typeName(schema::desc.qualifiedName), nullptr, nullptr,      \
                  kNoFlags) {}                                                 \
    ~Owner##_##E##__Type() override = default;                                 \
    Kiv::Ptr<Kiv::GenericIf> genericIf(void const* value,                      \
                                       bool isConst) const override {          \
      return Owner::E##_GenericIf_::valueIs(                                   \
          static_cast<Owner::E>(value ? *static_cast<U32 const*>(value) : 0),  \
          isConst);                                                            \
    }                                                                          \
    Kiv::Ptr<Kiv::GenericIf> genericIf(Kiv::String8 const& text,               \
                                       bool isConst) const override {          \
      return Owner::E##_GenericIf_::valueIs(Kiv::strepToValue<Owner::E>(text), \
                                            isConst);                          \
    }                                                                          \
  };
// Expands to one class per enumeration, at namespace level and named from owner and enumeration.
// They must be complete before the accessors below, whose templates construct them.
EXTMGR_ENUMS(EXTMGR_ENUM_TYPE_CLASS)
#undef EXTMGR_ENUM_TYPE_CLASS
#undef EXTMGR_ENTITY_GENERIC_IF
#undef EXTMGR_LIST_GENERIC_IF
#undef EXTMGR_ENTITY_FROM_STREAM
#undef EXTMGR_CHILD_ATTR_LOG

// ---- Accessors

Kiv::KivType* InstallationConfig::_fwkType() {
  // True matches the Entity base given in the constructor. Changing one without the other would
  // either leave the type unlisted at its base or dereference a missing one.
  return typeObject<_Type, true>(gInstallationConfigType);
}
Kiv::KivType* Config::_fwkType() {
  return typeObject<_Type, true>(gConfigType);
}
Kiv::KivType* Rpm::_fwkType() { return typeObject<_Type, true>(gRpmType); }
Kiv::KivType* Info::_fwkType() { return typeObject<_Type, true>(gInfoType); }
Kiv::KivType* Status::_fwkType() {
  return typeObject<_Type, true>(gStatusType);
}
Kiv::KivType* InfoKey::_fwkType() {
  // False, since InfoKey's type object has no base to be entered at.
  return typeObject<_Type, false>(gInfoKeyType);
}
#define EXTMGR_ENUM_ACCESSOR(Owner, E, desc)                  \
  Kiv::KivType* Owner::_fwkType_##E() {                       \
    static std::atomic<Kiv::KivType*> singleton{nullptr};     \
    return typeObject<Owner##_##E##__Type, false>(singleton); \
  }
// Each expansion has its own static singleton, constant-initialised, so simultaneous first calls
// may all find null and go on to typeObjectSetUp, which has to settle on one object.
EXTMGR_ENUMS(EXTMGR_ENUM_ACCESSOR)
#undef EXTMGR_ENUM_ACCESSOR

Kiv::KivType* InstallationConfig::fwkType() const { return _fwkType(); }
// The instance forms call the static accessor and do not read the singleton directly, so they work
// even when they are the first use of the type. Enumerations have no such form, as an enum cannot
// have member functions.
Kiv::KivType* Config::fwkType() const { return _fwkType(); }
Kiv::KivType* Rpm::fwkType() const { return _fwkType(); }
Kiv::KivType* Info::fwkType() const { return _fwkType(); }
Kiv::KivType* Status::fwkType() const { return _fwkType(); }
Kiv::KivType* InfoKey::fwkType() const { return _fwkType(); }

}  // namespace Extension
