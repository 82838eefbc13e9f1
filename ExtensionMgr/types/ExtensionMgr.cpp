// Module initialization: the static initializer, the registration procedure
// and the attribute-descriptor cache. Normally all of it runs in the thread
// that loads the library. The set-up lock makes first uses from several
// threads safe too: whoever holds it creates type objects and registers,
// and the registration guard and the type-object singletons change only
// under it. The state is never reset.
#include "ExtensionMgr/ExtensionMgr.h"

#include <array>
#include <ios>
#include <iterator>
#include <mutex>
#include <string_view>

#include "Kiv/Declarations.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Extension {

namespace {

using Kiv::IntrospectionReactor;
using Kiv::KivAttr;
using Kiv::KivType;
using Kiv::Name;
using Kiv::Ptr;
using schema::AttrDesc;
using schema::EnumDesc;
using schema::Role;
using schema::TypeDesc;

constexpr char kNameSpace[] = "Extension";

constexpr bool inNameSpace(std::string_view qualified) {
  std::string_view const ns(kNameSpace);
  return qualified.size() > ns.size() + 2 && qualified.starts_with(ns) &&
         qualified.substr(ns.size(), 2) == "::";
}
static_assert([] {
  for (TypeDesc const* t : schema::kTypes) {
    if (!inNameSpace(t->qualifiedName)) return false;
    for (EnumDesc const* e : t->enums)
      if (!e->qualifiedName.starts_with(t->qualifiedName)) return false;
  }
  return true;
}());

// Recursive: the registration creates type objects through their accessors,
// which take it again in the same thread. Never destroyed, so an accessor
// called from a static destructor still finds it.
std::recursive_mutex& setUpLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
using SetUpGuard = std::lock_guard<std::recursive_mutex>;

// Set when the declarations start; never cleared. Guarded by setUpLock().
bool gRegistered = false;

// ---- Bindings of the schema tables to the module's classes

struct TypeBinding {
  TypeDesc const* desc;
  KivType* (*fwkType)();
  unsigned size;
};
TypeBinding const kTypeBindings[] = {
    {&schema::kInstallationConfigType, &InstallationConfig::_fwkType,
     sizeof(InstallationConfig)},
    {&schema::kConfigType, &Config::_fwkType, sizeof(Config)},
    {&schema::kRpmType, &Rpm::_fwkType, sizeof(Rpm)},
    {&schema::kInfoKeyType, &InfoKey::_fwkType, sizeof(InfoKey)},
    {&schema::kInfoType, &Info::_fwkType, sizeof(Info)},
    {&schema::kStatusType, &Status::_fwkType, sizeof(Status)},
};

struct EnumBinding {
  EnumDesc const* desc;
  KivType* (*fwkType)();
};
#define EXTMGR_ENUM_BINDING(Owner, E, desc) \
  {&schema::desc, &Owner::_fwkType_##E},
EnumBinding const kEnumBindings[] = {EXTMGR_ENUMS(EXTMGR_ENUM_BINDING)};
#undef EXTMGR_ENUM_BINDING

TypeBinding const& binding(TypeDesc const& d) {
  for (auto const& b : kTypeBindings)
    if (b.desc == &d) return b;
  Kiv::throwInternalException(Kiv::format(
      "no class for type %.*s", static_cast<int>(d.qualifiedName.size()),
      d.qualifiedName.data()));
}

KivType* enumType(EnumDesc const& d) {
  for (auto const& b : kEnumBindings)
    if (b.desc == &d) return b.fwkType();
  Kiv::throwInternalException(Kiv::format(
      "no class for enumeration %.*s", static_cast<int>(d.qualifiedName.size()),
      d.qualifiedName.data()));
}

KivAttr::AttrFlags attrFlags(schema::RoleFlags const& f) {
  return {f.word0, f.word1};
}

// ---- The attribute-descriptor cache

// isNondestructing and every attribute with a mutator.
constexpr bool isCached(Role r) {
  return r == Role::nondestructing || r == Role::mutableScalar ||
         r == Role::owningCollection || r == Role::referencingCollection;
}

constexpr std::size_t kMaxAttrs = 16;
static_assert([] {
  for (TypeDesc const* t : schema::kTypes)
    if (t->attrs.size() > kMaxAttrs) return false;
  return true;
}());

// Indexed by the type's position in kTypes and the attribute's in its table.
KivAttr const* gCache[std::size(schema::kTypes)][kMaxAttrs] = {};

// By name: a table seen from outside the library is another copy of it.
std::size_t typeIndex(TypeDesc const& d) {
  for (std::size_t i = 0; i < std::size(schema::kTypes); ++i)
    if (schema::kTypes[i]->qualifiedName == d.qualifiedName) return i;
  return std::size(schema::kTypes);
}

void fillCache(TypeDesc const& d, KivType const* t) {
  std::size_t const ti = typeIndex(d);
  KivAttr const& scope = *t->type_Attr();
  for (std::size_t i = 0; i < d.attrs.size(); ++i)
    if (isCached(d.attrs[i].role))
      gCache[ti][i] = scope.attr(Name(d.attrs[i].name));
}

// ---- Declarations

void declareParams(KivType* t, std::span<schema::Param const> params) {
  for (auto const& p : params) {
    t->constructorArgNameQEnq(Name(p.name));
    t->constructorArgTypeQEnq(Name(p.typeName));
  }
}

void declareScalar(IntrospectionReactor& r, KivType* t, Name name,
                   KivType* valueType, schema::RoleFlags const& f,
                   Kiv::AttributeId id) {
  r.defNoninstantiatingAttr(
      t, std::move(name), valueType, nullptr, attrFlags(f),
      static_cast<KivAttr::KivAttrIntrospectionFlags>(f.introspection), id);
}

void declareCollection(IntrospectionReactor& r, KivType* t, AttrDesc const& a) {
  schema::CollectionDesc const& c = *a.collection;
  bool const owning = a.role == Role::owningCollection;
  KivAttr& scope = *t->type_Attr();
  Name const name(a.name);
  scope.attrDel(name);
  KivAttr* key = scope.attr(Name(c.keyAttr));
  Ptr<KivAttr> attr = scope.attrIs(name, schema::valueTypeObject(c.element),
                                   key, nullptr, attrFlags(a.flags()), a.id);
  attr->keyTypeIs(schema::valueTypeObject(c.key));
  if (owning)
    for (auto const& p : c.factoryParams) {
      attr->elementArgNameQEnq(Name(p.name));
      attr->elementArgTypeQEnq(Name(p.typeName));
    }
  attr->keyAttrNameIs(Name(c.keyAttr));
  if (owning && c.ordering >= 0) attr->isOrderedIs(c.ordering == 1);
  attr->collectionKindIs(c.kindCode);
  t->attributeQEnq(attr);
  r.handleAttr(attr);
  r.handleAttrContextExit();
}

void declareEnum(IntrospectionReactor& r, EnumDesc const& e) {
  KivType* t = enumType(e);
  r.handleType(t, nullptr);
  t->sizeIs(sizeof(Kiv::U32));
  t->isValueIs(true);
  t->isEnumTypeIs(true);
  t->hasGenericIfSupportIs(true);
  for (auto const& v : e.enumerators)
    declareScalar(r, t, Name(v.name), t, schema::roleFlags(Role::enumerator),
                  static_cast<Kiv::AttributeId>(v.value));
  KivAttr& scope = *t->type_Attr();
  t->valAttrIs(scope.attr(Name(schema::kEnumValueAttr)));
  r.handleScopeExit();
}

void declareEntity(IntrospectionReactor& r, TypeDesc const& d) {
  TypeBinding const& b = binding(d);
  KivType* t = b.fwkType();
  KivType* const entity = Kiv::Entity::_fwkType();
  r.handleType(t, entity);
  t->sizeIs(b.size);
  t->isEntityIs(true);
  t->hasGenericIfSupportIs(true);
  declareParams(t, d.ctorParams);
  for (Kiv::U32 i = 0; i < entity->attributeQCount(); ++i) {
    Ptr<KivAttr> copy = entity->attributeQ(i)->copyForType(t);
    t->attributeQEnq(copy);
    r.handleAttr(copy);
    r.handleAttrContextExit();
  }
  for (EnumDesc const* e : d.enums) declareEnum(r, *e);
  for (AttrDesc const& a : d.attrs) {
    if (a.collection)
      declareCollection(r, t, a);
    else
      declareScalar(r, t, Name(a.name), schema::valueTypeObject(a.type),
                    a.flags(), a.id);
  }
  r.handleScopeExit();
}

void declareValueType(IntrospectionReactor& r, TypeDesc const& d) {
  TypeBinding const& b = binding(d);
  KivType* t = b.fwkType();
  r.handleType(t, nullptr);
  t->sizeIs(b.size);
  t->isValueIs(true);
  t->hasGenericIfSupportIs(true);
  declareParams(t, d.ctorParams);
  for (AttrDesc const& a : d.attrs)
    declareScalar(r, t, Name(a.name), schema::valueTypeObject(a.type),
                  a.flags(), a.id);
  r.handleScopeExit();
}

// ---- Load

// The order in which the static initializer visits the types.
struct LoadStep {
  KivType* (*fwkType)();
  std::string_view qualifiedName;
  TypeDesc const* entity;  // null: not an entity type
};
LoadStep const kLoadOrder[] = {
    {&Info::_fwkType_Presence, schema::kPresence.qualifiedName, nullptr},
    {&Info::_fwkType_Status, schema::kStatus.qualifiedName, nullptr},
    {&Info::_fwkType_Format, schema::kFormat.qualifiedName, nullptr},
    {&Status::_fwkType_InitializationStatus,
     schema::kInitializationStatus.qualifiedName, nullptr},
    {&InstallationConfig::_fwkType,
     schema::kInstallationConfigType.qualifiedName,
     &schema::kInstallationConfigType},
    {&Config::_fwkType, schema::kConfigType.qualifiedName,
     &schema::kConfigType},
    {&Rpm::_fwkType, schema::kRpmType.qualifiedName, &schema::kRpmType},
    {&InfoKey::_fwkType, schema::kInfoKeyType.qualifiedName, nullptr},
    {&Info::_fwkType, schema::kInfoType.qualifiedName, &schema::kInfoType},
    {&Status::_fwkType, schema::kStatusType.qualifiedName,
     &schema::kStatusType},
};

// The order in which the registration makes sure every type object exists.
KivType* (*const kRegistrationTypes[])() = {
    &Config::_fwkType,
    &Info::_fwkType,
    &Info::_fwkType_Format,
    &Info::_fwkType_Presence,
    &Info::_fwkType_Status,
    &InfoKey::_fwkType,
    &InstallationConfig::_fwkType,
    &Rpm::_fwkType,
    &Status::_fwkType,
    &Status::_fwkType_InitializationStatus,
    &Kiv::Entity::_fwkType,
};

// The module writes to output streams (the enumerations' and the key's text
// forms), so the stream library is set up before anything else here.
std::ios_base::Init const gIosInit;

struct StaticInit {
  StaticInit() {
    SetUpGuard const hold(setUpLock());
    for (LoadStep const& s : kLoadOrder) {
      KivType* t = s.fwkType();
      KivType::typeNodeIs(t, Name(s.qualifiedName));
      if (s.entity) fillCache(*s.entity, t);
    }
    kivInitExtensionMgr();
  }
};
StaticInit const gStaticInit;

// ---- The .kiv.type section: the qualified type names, NUL-terminated, in
// the reverse of their declaration order, the entity and value types first
// and then the enumerations.

constexpr std::size_t kSectionSize = [] {
  std::size_t n = 0;
  for (TypeDesc const* t : schema::kTypes) {
    n += t->qualifiedName.size() + 1;
    for (EnumDesc const* e : t->enums) n += e->qualifiedName.size() + 1;
  }
  return n;
}();

constexpr std::array<char, kSectionSize> buildSection() {
  std::array<char, kSectionSize> out{};
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[at++] = c;
    out[at++] = '\0';
  };
  std::size_t const n = std::size(schema::kTypes);
  for (std::size_t i = n; i-- > 0;) put(schema::kTypes[i]->qualifiedName);
  for (std::size_t i = n; i-- > 0;) {
    auto const& enums = schema::kTypes[i]->enums;
    for (std::size_t j = enums.size(); j-- > 0;) put(enums[j]->qualifiedName);
  }
  return out;
}

[[gnu::section(".kiv.type"),
  gnu::used]] constexpr std::array<char, kSectionSize>
    kKivTypeSection = buildSection();

}  // namespace

void kivInitExtensionMgr() {
  // A caller that comes while another thread registers waits for the whole
  // registration, so it returns to declared types.
  SetUpGuard const hold(setUpLock());
  if (gRegistered) return;
  Ptr<IntrospectionReactor> const r = IntrospectionReactor::global();
  if (!r->isReady()) return;
  gRegistered = true;
  for (auto fwkType : kRegistrationTypes) fwkType();
  r->handleNameSpace(kNameSpace);
  for (TypeDesc const* d : schema::kTypes) {
    switch (d->kind) {
      case schema::Kind::entity:
        declareEntity(*r, *d);
        break;
      case schema::Kind::valueType:
        declareValueType(*r, *d);
        break;
      case schema::Kind::enumeration:
        Kiv::throwInternalException("enumerations are declared in a type");
    }
  }
  r->handleScopeExit();
}

void kivInitExtensionMgrForTest() { kivInitExtensionMgr(); }

Kiv::KivType* typeObjectSetUp(std::atomic<Kiv::KivType*>& singleton,
                              Kiv::KivType* (*make)()) {
  SetUpGuard const hold(setUpLock());
  if (KivType* t = singleton.load(std::memory_order_acquire)) return t;
  kivInitExtensionMgr();
  if (KivType* t = singleton.load(std::memory_order_acquire)) return t;
  KivType* const t = make();
  singleton.store(t, std::memory_order_release);
  return t;
}

Kiv::KivType* schema::valueTypeObject(ValueType v) {
  using V = ValueType;
  switch (v) {
    case V::Bool:
      return Kiv::Builtin<bool>::_fwkType();
    case V::U32:
      return Kiv::Builtin<unsigned int>::_fwkType();
    case V::U64:
      return Kiv::Builtin<unsigned long long>::_fwkType();
    case V::String8:
      return Kiv::Builtin<Kiv::String8>::_fwkType();
    case V::Name:
      return Kiv::Name::_fwkType();
    case V::InfoKey:
      return InfoKey::_fwkType();
    case V::Presence:
      return Info::_fwkType_Presence();
    case V::Status:
      return Info::_fwkType_Status();
    case V::Format:
      return Info::_fwkType_Format();
    case V::InitializationStatus:
      return Status::_fwkType_InitializationStatus();
    case V::InstallationConfig:
      return InstallationConfig::_fwkType();
    case V::Rpm:
      return Rpm::_fwkType();
    case V::Info:
      return Info::_fwkType();
  }
  Kiv::throwInternalException("unknown value type");
}

Kiv::KivAttr const* schema::cachedAttr(TypeDesc const& type,
                                       Kiv::AttributeId id) {
  std::size_t const ti = typeIndex(type);
  if (ti >= std::size(kTypes)) return nullptr;
  for (std::size_t i = 0; i < type.attrs.size(); ++i)
    if (type.attrs[i].id == id) return gCache[ti][i];
  return nullptr;
}

}  // namespace Extension
