#include "Kiv/KivType.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Kiv/Exception.h"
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

Ptr<KivAttr> KivAttr::copyForType(Ptr<KivType> const& type) const {
  // The copy constructor gives the copy a count of its own (PtrInterface).
  auto copy = Ptr<KivAttr>::adopt(new KivAttr(*this));
  copy->owner_ = type.ptr();
  return copy;
}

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

Ptr<KivAttr> KivTypeAttr::attrIs(Name n, Ptr<KivType> const& valueType,
                                 KivAttr* keyAttr, KivAttr* inverse,
                                 AttrFlags const& flags, AttributeId id) {
  if (members_.count(n))
    throwNameInUseException(format("attribute %s already in the scope of %s",
                                   n.c_str(), type()->qualifiedName().c_str()));
  auto a = Ptr<KivAttr>::adopt(new KivAttr(n, type(), valueType, flags, id));
  a->keyAttr_ = keyAttr;
  a->inverse_ = inverse;
  members_.emplace(std::move(n), a);
  return a;
}

void KivTypeAttr::attrDel(Name n) { members_.erase(n); }

bool KivTypeAttr::attrEnter(Ptr<KivAttr> const& a) {
  return members_.emplace(a->name(), a).second;
}

// ---- KivType

namespace {

// The type-node table. Types register from whichever thread first uses them
// (or loads their module) while other threads look names up, so every access
// holds the lock. Never destroyed: type objects outlive every static
// destructor.
struct TypeNodes {
  std::mutex lock;
  std::map<Name, KivType*> byName;
};
TypeNodes& typeNodes() {
  static auto* nodes = new TypeNodes;
  return *nodes;
}

}  // namespace

KivType::KivType(Name name, KivType* scope, KivType* base,
                 KivTypeFlags const& flags)
    : Entity(std::move(name)), scope_(scope), base_(base), flags_(flags) {
  typeAttr_ = Ptr<KivTypeAttr>::adopt(new KivTypeAttr(this));
}

KivType::~KivType() = default;

void KivType::isEnumTypeIs(bool v) {
  flagIs(KivTypeFlags::kEnumType, v);
  Name const value(kEnumValueAttrName);
  if (v && !typeAttr_->attr(value))
    typeAttr_->attrIs(value, Builtin<unsigned int>::_fwkType(), nullptr,
                      nullptr, KivAttr::AttrFlags(), kEnumValueAttrId);
}

Name KivType::qualifiedName() const {
  return qualifiedName_.empty() ? name() : qualifiedName_;
}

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

void KivType::derivedTypeQEnq(Ptr<KivType> const& t) {
  if (t) derived_.push_back(t);
}

void KivType::attributeQEnq(Ptr<KivAttr> const& a) {
  if (!a) throwInternalException("null attribute enqueued");
  if (attributeQIdx(a->name()))
    throwNameInUseException(format("attribute %s already declared in %s",
                                   a->name().c_str(), qualifiedName().c_str()));
  attributes_.push_back(a);
  typeAttr_->attrEnter(a);
}

Ptr<Entity> KivType::kivMember(Entity*, Name const&, String8 const&) const {
  return {};
}

String8 KivType::kivMemberKeyStrep(Entity const*) const { return {}; }

// The qualified name is stored here too: a type's owner registers it
// before it hands the type out, so readers of qualifiedName() need no lock.
void KivType::typeNodeIs(KivType const* t, Name const& qualifiedName) {
  if (!t) throwInternalException("null type node");
  auto& nodes = typeNodes();
  std::lock_guard const hold(nodes.lock);
  auto it = nodes.byName.find(qualifiedName);
  if (it != nodes.byName.end()) {
    if (it->second == t) return;
    throwNameInUseException(
        format("type node %s already registered", qualifiedName.c_str()));
  }
  nodes.byName.emplace(qualifiedName, const_cast<KivType*>(t));
  if (t->qualifiedName_.empty()) t->qualifiedName_ = qualifiedName;
}

KivType* KivType::typeNode(Name const& qualifiedName) {
  auto& nodes = typeNodes();
  std::lock_guard const hold(nodes.lock);
  auto it = nodes.byName.find(qualifiedName);
  return it == nodes.byName.end() ? nullptr : it->second;
}

// ---- The framework's own types
//
// Each is made on first use inside the initializer of a function-local
// static, so threads that ask at once wait for one set-up and all see the
// finished object. An initializer never asks for its own type (Entity's
// `parent` attribute gets the local pointer), only for other framework
// types, whose set-ups never come back: no cycle, no deadlock.

namespace {

KivType* frameworkType(char const* shortName, char const* qualifiedName,
                       unsigned size, U32 flags) {
  auto* t = new KivType(Name(shortName), nullptr, nullptr,
                        KivType::KivTypeFlags(flags));
  t->isNondestructingIs(true);
  t->sizeIs(size);
  KivType::typeNodeIs(t, Name(qualifiedName));
  return t;
}

constexpr U32 kValueFlags = KivType::KivTypeFlags::kValue;

}  // namespace

template <>
KivType* Builtin<bool>::_fwkType() {
  static KivType* const t =
      frameworkType("bool", "bool", sizeof(bool), kValueFlags);
  return t;
}

template <>
KivType* Builtin<unsigned int>::_fwkType() {
  static KivType* const t =
      frameworkType("U32", "U32", sizeof(U32), kValueFlags);
  return t;
}

template <>
KivType* Builtin<unsigned long long>::_fwkType() {
  static KivType* const t =
      frameworkType("U64", "U64", sizeof(U64), kValueFlags);
  return t;
}

template <>
KivType* Builtin<String8>::_fwkType() {
  static KivType* const t =
      frameworkType("String8", "Kiv::String8", sizeof(String8), kValueFlags);
  return t;
}

KivType* Name::_fwkType() {
  static KivType* const t =
      frameworkType("Name", "Kiv::Name", sizeof(Name), kValueFlags);
  return t;
}

// The attributes every entity type inherits. The framework gives them no
// flag words: those are the vocabulary of the modules.
KivType* Entity::_fwkType() {
  static KivType* const t = [] {
    KivType* const type = frameworkType("Entity", "Kiv::Entity", sizeof(Entity),
                                        KivType::KivTypeFlags::kEntity);
    auto declare = [type](Name n, KivType* valueType, AttributeId id) {
      Ptr<KivAttr> a = type->type_Attr()->attrIs(
          std::move(n), valueType, nullptr, nullptr, KivAttr::AttrFlags(), id);
      a->introspectionFlagsIs(KivAttr::KivAttrIntrospectionFlags{});
      type->attributeQEnq(a);
    };
    declare("name", Name::_fwkType(), FwkAttr::name);
    declare("parent", type, FwkAttr::parent);
    return type;
  }();
  return t;
}

KivType* Entity::fwkType() const { return _fwkType(); }

KivType* PtrInterface::_fwkType() {
  static KivType* const t = frameworkType("PtrInterface", "Kiv::PtrInterface",
                                          sizeof(PtrInterface), 0);
  return t;
}

}  // namespace Kiv
