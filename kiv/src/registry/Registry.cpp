/*
 * Builds the runtime description of types and their attributes, and keeps a process-wide table
 * that finds a type by its qualified name. A type holds its attributes twice: a queue keeps
 * declaration order and gives each attribute its index, while the member map of its type attribute
 * answers lookup by name. attributeQEnq feeds both, whereas attrIs and attrDel on the type
 * attribute touch the map alone. Framework types are built on the first call of their _fwkType
 * function, which also enters them in the table.
 */
#include <algorithm>
#include <map>

#include "Kiv/Exception.h"
#include "Kiv/KivType.h"
#include "Kiv/Text.h"

namespace Kiv {

// ---- KivAttr

KivAttr::KivAttr(Name name, KivType* owner, Ptr<KivType> valueType,
                 AttrFlags flags, AttributeId id)
    : name_(std::move(name)),
      owner_(owner),
      valueType_(std::move(valueType)),
      flags_(flags),
      id_(id) {}

KivAttr::~KivAttr() = default;

void KivAttr::introspectionFlagsIs(KivAttrIntrospectionFlags f) {
  introspection_ = f;
}
void KivAttr::keyTypeIs(Ptr<KivType> const& t) { keyType_ = t; }
void KivAttr::elementArgNameQEnq(Name n) {
  elementArgNames_.push_back(std::move(n));
}
void KivAttr::elementArgTypeQEnq(Name n) {
  elementArgTypes_.push_back(std::move(n));
}
void KivAttr::keyAttrNameIs(Name n) { keyAttrName_ = std::move(n); }
void KivAttr::isOrderedIs(bool v) { ordered_ = v; }
void KivAttr::collectionKindIs(U32 kind) { collectionKind_ = kind; }

// Only the owner changes; the name, id and value type stay those of the original. The copy is not
// entered in any type here, so the caller has to enqueue it. The result is a plain KivAttr even
// when called on a KivTypeAttr, so it carries no member map.
Ptr<KivAttr> KivAttr::copyForType(Ptr<KivType> const& type) const {
  // The copy constructor gives the copy a count of its own (PtrInterface).
  auto copy = Ptr<KivAttr>::adopt(new KivAttr(*this));
  copy->owner_ = type.ptr();
  return copy;
}

// A plain attribute has no members: lookup gives null, deletion does nothing and creation throws.
// The KivTypeAttr versions below work on a real member map.
KivAttr const* KivAttr::attr(Name) const { return nullptr; }
KivAttr* KivAttr::attr(Name) { return nullptr; }
Ptr<KivAttr> KivAttr::attrIs(Name n, Ptr<KivType> const&, KivAttr*, KivAttr*,
                             AttrFlags const&, AttributeId) {
  throwInternalException(format("cannot create attribute %s in attribute %s",
                                n.c_str(), name_.c_str()));
}
void KivAttr::attrDel(Name) {}

// ---- KivTypeAttr

KivTypeAttr::KivTypeAttr(KivType* type)
    : KivAttr(type->name(), type, nullptr, AttrFlags(), 0) {}

KivTypeAttr::~KivTypeAttr() = default;

KivAttr const* KivTypeAttr::attr(Name n) const {
  auto it = members_.find(n);
  return it == members_.end() ? nullptr : it->second.ptr();
}

KivAttr* KivTypeAttr::attr(Name n) {
  auto it = members_.find(n);
  return it == members_.end() ? nullptr : it->second.ptr();
}

// Creates an attribute and enters it in the member map only. To give it an index as well, the
// caller passes the result to attributeQEnq.
Ptr<KivAttr> KivTypeAttr::attrIs(Name n, Ptr<KivType> const& valueType,
                                 KivAttr* keyAttr, KivAttr* inverse,
                                 AttrFlags const& flags, AttributeId id) {
  // A duplicate is refused before anything is allocated or changed.
  if (members_.count(n))
    throwNameInUseException(format("attribute %s already in the scope of %s",
                                   n.c_str(), type()->qualifiedName().c_str()));
  auto a = Ptr<KivAttr>::adopt(new KivAttr(n, type(), valueType, flags, id));
  a->keyAttr_ = keyAttr;
  a->inverse_ = inverse;
  // The name is moved only here, after its last other use; the attribute took its own copy above.
  members_.emplace(std::move(n), a);
  return a;
}

// The owning type's attribute queue is not touched, so an enqueued attribute keeps its index
// there. An unknown name is ignored.
void KivTypeAttr::attrDel(Name n) { members_.erase(n); }

// Gives false and leaves the existing member in place when the name is already taken.
bool KivTypeAttr::attrEnter(Ptr<KivAttr> const& a) {
  return members_.emplace(a->name(), a).second;
}

// ---- KivType

namespace {

// Never destroyed: type objects outlive every static destructor.
std::map<Name, KivType*>& typeNodes() {
  static auto* nodes = new std::map<Name, KivType*>;
  return *nodes;
}

}  // namespace

KivType::KivType(Name name, KivType* scope, KivType* base,
                 KivTypeFlags const& flags)
    : Entity(std::move(name)), scope_(scope), base_(base), flags_(flags) {
  // The `name` parameter has been moved from by now, so KivTypeAttr reads the name back from this
  // object, whose Entity part is already built.
  typeAttr_ = Ptr<KivTypeAttr>::adopt(new KivTypeAttr(this));
}

KivType::~KivType() = default;

// Turning the flag on adds the value attribute to the member map, not to the queue. Turning it off
// clears the flag but leaves the attribute.
void KivType::isEnumTypeIs(bool v) {
  flagIs(KivTypeFlags::kEnumType, v);
  Name const value(kEnumValueAttrName);
  // attrIs throws on a duplicate, so this test is what allows the flag to be set repeatedly.
  if (v && !typeAttr_->attr(value))
    typeAttr_->attrIs(value, Builtin<unsigned int>::_fwkType(), nullptr,
                      nullptr, KivAttr::AttrFlags(), kEnumValueAttrId);
}

// Falls back to the short name until typeNodeIs has recorded a qualified one.
Name KivType::qualifiedName() const {
  return qualifiedName_.empty() ? name() : qualifiedName_;
}

// Linear search in declaration order. Entity declares "name" and then "parent", so "parent" gives
// 1 there.
std::optional<U32> KivType::attributeQIdx(Name const& n) const {
  for (std::size_t i = 0; i < attributes_.size(); ++i)
    if (attributes_[i]->name() == n) return static_cast<U32>(i);
  return std::nullopt;
}

Ptr<Entity> KivType::newEntity(Name const& name, Dir*) const {
  throwRangeException(format("%s cannot create an entity from a name (%s)",
                             qualifiedName().c_str(), name.c_str()));
}

Ptr<Entity> KivType::newEntity(Ptr<NboAttrLog::In> const&,
                               PtrInterface::NotifieeConst::Kiv_BitSet,
                               unsigned, PtrInterface*) const {
  throwRangeException(format("%s cannot create an entity from a stream",
                             qualifiedName().c_str()));
}

void KivType::childAttrLogIs(Ptr<KivAttr const> const&,
                             Ptr<PtrInterface> const&,
                             Ptr<NboAttrLog::Out> const&) const {}

// Null is silently skipped here, while attributeQEnq treats it as an internal error.
void KivType::derivedTypeQEnq(Ptr<KivType> const& t) {
  if (t) derived_.push_back(t);
}

void KivType::attributeQEnq(Ptr<KivAttr> const& a) {
  if (!a) throwInternalException("null attribute enqueued");
  // Tests the queue, not the member map: an attribute made by attrIs is already in the map and
  // must still be accepted here.
  if (attributeQIdx(a->name()))
    throwNameInUseException(format("attribute %s already declared in %s",
                                   a->name().c_str(), qualifiedName().c_str()));
  attributes_.push_back(a);
  // The result is ignored because false is normal for an attribute that attrIs has already
  // entered.
  typeAttr_->attrEnter(a);
}

Ptr<Entity> KivType::kivMember(Entity*, Name const&, String8 const&) const {
  return {};
}

String8 KivType::kivMemberKeyStrep(Entity const*) const { return {}; }

// Registering the same type again under the same name does nothing; a different type under that
// name throws. One type may be entered under several names.
void KivType::typeNodeIs(KivType const* t, Name const& qualifiedName) {
  if (!t) throwInternalException("null type node");
  auto& nodes = typeNodes();
  auto it = nodes.find(qualifiedName);
  if (it != nodes.end()) {
    if (it->second == t) return;
    throwNameInUseException(
        format("type node %s already registered", qualifiedName.c_str()));
  }
  // The table hands out mutable pointers through typeNode, hence the cast.
  nodes.emplace(qualifiedName, const_cast<KivType*>(t));
  // The first registered name sticks; later ones are only further keys in the table.
  if (t->qualifiedName_.empty()) t->qualifiedName_ = qualifiedName;
}

// Gives null for an unknown name. A framework type is found only once its _fwkType has run, for
// example "U32" after Builtin<unsigned int>::_fwkType().
KivType* KivType::typeNode(Name const& qualifiedName) {
  auto& nodes = typeNodes();
  auto it = nodes.find(qualifiedName);
  return it == nodes.end() ? nullptr : it->second;
}

// ---- The framework's own types

namespace {

// Creates a framework type object once. The slot is set before anything
// that may ask for the type again (Entity's `parent` is of type Entity).
KivType* frameworkType(KivType*& slot, char const* shortName,
                       char const* qualifiedName, unsigned size, U32 flags) {
  auto* t = new KivType(Name(shortName), nullptr, nullptr,
                        KivType::KivTypeFlags(flags));
  // `slot` refers to the caller's static pointer, so later calls find it set and never come here
  // again.
  slot = t;
  t->isNondestructingIs(true);
  t->sizeIs(size);
  KivType::typeNodeIs(t, Name(qualifiedName));
  return t;
}

constexpr U32 kValueFlags = KivType::KivTypeFlags::kValue;

}  // namespace

template <>
KivType* Builtin<bool>::_fwkType() {
  static KivType* t = nullptr;
  return t ? t : frameworkType(t, "bool", "bool", sizeof(bool), kValueFlags);
}

template <>
KivType* Builtin<unsigned int>::_fwkType() {
  static KivType* t = nullptr;
  return t ? t : frameworkType(t, "U32", "U32", sizeof(U32), kValueFlags);
}

template <>
KivType* Builtin<unsigned long long>::_fwkType() {
  static KivType* t = nullptr;
  return t ? t : frameworkType(t, "U64", "U64", sizeof(U64), kValueFlags);
}

template <>
KivType* Builtin<String8>::_fwkType() {
  static KivType* t = nullptr;
  return t ? t
           : frameworkType(t, "String8", "Kiv::String8", sizeof(String8),
                           kValueFlags);
}

KivType* Name::_fwkType() {
  static KivType* t = nullptr;
  return t ? t
           : frameworkType(t, "Name", "Kiv::Name", sizeof(Name), kValueFlags);
}

// The attributes every entity type inherits. The framework gives them no
// flag words: those are the vocabulary of the modules.
KivType* Entity::_fwkType() {
  static KivType* t = nullptr;
  if (t) return t;
  // The returned pointer can be dropped: t is filled through the reference, which lets "parent"
  // below use it as its value type.
  frameworkType(t, "Entity", "Kiv::Entity", sizeof(Entity),
                KivType::KivTypeFlags::kEntity);
  // attrIs creates the attribute and enters it in the map; attributeQEnq then gives it its index,
  // and its own attempt to enter the map changes nothing.
  auto declare = [](Name n, KivType* valueType, AttributeId id) {
    Ptr<KivAttr> a = t->type_Attr()->attrIs(std::move(n), valueType, nullptr,
                                            nullptr, KivAttr::AttrFlags(), id);
    a->introspectionFlagsIs(KivAttr::KivAttrIntrospectionFlags{});
    t->attributeQEnq(a);
  };
  declare("name", Name::_fwkType(), FwkAttr::name);
  declare("parent", t, FwkAttr::parent);
  return t;
}

KivType* Entity::fwkType() const { return _fwkType(); }

// Registered with no flags, so it counts neither as a value type nor as an entity type, and it
// declares no attributes.
KivType* PtrInterface::_fwkType() {
  static KivType* t = nullptr;
  return t ? t
           : frameworkType(t, "PtrInterface", "Kiv::PtrInterface",
                           sizeof(PtrInterface), 0);
}

}  // namespace Kiv
