/*
 * Gives uniform access to built-in values, lists and entities through run-time type objects, with
 * attributes addressed by id. The KivType factories wrap a value in GenericIfValue or an object in
 * GenericIfEntity, and callers then use attributeOp, strRep and voidPtrIs on the result. A derived
 * class handles the operations it knows and passes the rest to its base, where they end in a typed
 * exception. Iterators keep a pointer to their interface and hand each step back to it, together
 * with an opaque handle.
 */
#include "Kiv/GenericIf.h"

#include <string>
#include <type_traits>

#include "Kiv/Reference.h"

namespace Kiv {

// ---- Throw functions

namespace {
// The throw functions below share this path, so each exception is noted before it is thrown, and E
// stays the thrown type that handlers match.
template <class E>
[[noreturn]] void raise(String8 m) {
  E e(std::move(m));
  e.kivNoteRaised();
  throw e;
}
}  // namespace

void GenericIf::throwConstException(char const* what) {
  raise<ConstException>(what);
}
void GenericIf::throwBadIndexAttrException(char const* attr) {
  raise<BadIndexAttrException>(format("attribute %s takes no key", attr));
}
void GenericIf::throwTypeException(char const* what) {
  raise<TypeException>(format("type mismatch or missing value: %s", what));
}
void GenericIf::throwUnknownArgException(char const* owner) {
  raise<UnknownArgException>(format("unexpected extra argument to %s", owner));
}
void GenericIf::throwOpNotSupportedException(char const* attr,
                                             AttributeOp::OpId op,
                                             bool withKey) {
  raise<OpNotSupportedException>(
      format("operation %d is not supported on attribute %s%s", op, attr,
             withKey ? " with a key" : ""));
}
void GenericIf::throwUnknownAttrException(char const* attr) {
  raise<UnknownAttrException>(format("unknown attribute %s", attr));
}
void GenericIf::throwNullObjectException(char const* type) {
  raise<NullObjectException>(
      format("no %s entity behind this generic interface", type));
}

// ---- GenericIf

GenericIf::GenericIf(bool isConst) : isConst_(isConst) {}
GenericIf::~GenericIf() = default;

// An empty result means that the id was not found or there is no type; attributeOp and
// noCollection both test for it.
String8 GenericIf::attributeString(AttributeId id) const {
  if (KivType const* t = type())
    for (U32 i = 0; i < t->attributeQCount(); ++i)
      if (t->attributeQ(i)->id() == id)
        return String8(t->attributeQ(i)->name());
  return {};
}

// No name is known at this level, so the call always throws. Derived classes must try their own
// names before coming here.
AttributeId GenericIf::attributeId(String8 name) const {
  throwUnknownAttrException(name.c_str());
}

// The end of the chain for operations that no derived class took. It never returns: an id without
// a name throws as unknown, and a named one throws as not supported.
Ptr<GenericIf> GenericIf::attributeOp(AttributeOp const& op,
                                      Ptr<GenericIf const> const& key,
                                      Ptr<GenericIf> const&) {
  String8 const name = attributeString(op.attributeId());
  if (name.empty())
    throwUnknownAttrException(format("%d", op.attributeId()).c_str());
  throwOpNotSupportedException(name.c_str(), op.opId(), key != nullptr);
}

void GenericIf::kivDoZombieReactors(bool z) {
  if (z != kivMarkedForDeletion()) kivMarkedForDeletionIs(z);
}

namespace {
// Being noreturn, it lets the two iterator functions below end without a return value. An id
// without a name is reported by its number.
[[noreturn]] void noCollection(GenericIf const& g, AttributeId id) {
  String8 name = g.attributeString(id);
  if (name.empty()) name = format("%d", id);
  GenericIf::throwOpNotSupportedException(
      name.c_str(), GenericIf::AttributeOp::kIterate, false);
}
}  // namespace

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorConst(
    AttributeId id) const {
  noCollection(*this, id);
}
GenericIf::AttributeIteratorConst GenericIf::attributeIteratorKeyConst(
    AttributeId id, Ptr<GenericIf const> const&) const {
  noCollection(*this, id);
}
// No iterator of this class exists, so the record-taking forms only see
// empty handles.
Ptr<GenericIf> GenericIf::attributeIterator_iterObj(
    AttributeIteratorConst const&) {
  return {};
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterObj(
    AttributeIteratorConst const& it) const {
  return const_cast<GenericIf*>(this)->attributeIterator_iterObj(it);
}
GenericIf::IteratorHandle GenericIf::attributeIterator_iterInc(
    AttributeIteratorConst const&) const {
  return nullptr;
}
Ptr<GenericIf> GenericIf::attributeIterator_iterKey(
    AttributeIteratorConst const&) const {
  return {};
}
GenericIf::IteratorHandle GenericIf::attributeIterator_iterClone(
    AttributeIteratorConst const&) const {
  return nullptr;
}
bool GenericIf::attributeIterator_nonNull(AttributeIteratorConst const&) const {
  return false;
}
GenericIf::IteratorHandle GenericIf::attributeIterator_iterDel(
    AttributeIteratorConst const&) const {
  return nullptr;
}
// Built from the const iterator, so a class that supplies attributeIteratorConst serves both
// kinds.
GenericIf::AttributeIterator GenericIf::attributeIterator(AttributeId id) {
  return AttributeIterator(attributeIteratorConst(id));
}
GenericIf::AttributeIterator GenericIf::attributeIteratorKey(
    AttributeId id, Ptr<GenericIf const> const& key) {
  return AttributeIterator(attributeIteratorKeyConst(id, key));
}

void GenericIf::onAttribute(AttributeId id) {
  if (!subscriber_) return;
  // The subscriber may drop this interface or unsubscribe.
  Ptr<GenericIf> hold(this);
  // A second count, held locally, keeps the subscriber alive through the call even if the callback
  // replaces or clears subscriber_.
  Ptr<Subscriber> s = subscriber_;
  s->onAttribute(*this, id);
}

void GenericIf::onAttribute(AttributeId id, Ptr<GenericIf const> const& key) {
  if (!subscriber_) return;
  Ptr<GenericIf> hold(this);
  Ptr<Subscriber> s = subscriber_;
  s->onAttribute(*this, id, key);
}

Ptr<GenericIf> GenericIf::kivBoolResult(bool v) const {
  // Passing the address of a parameter is enough, since genericIf copies the value into the new
  // interface.
  return Builtin<bool>::_fwkType()->genericIf(&v, isConst());
}

void GenericIf::Subscriber::onAttribute(GenericIf&, AttributeId) {}
void GenericIf::Subscriber::onAttribute(GenericIf&, AttributeId,
                                        Ptr<GenericIf const> const&) {}

// ---- AttributeIteratorConst

GenericIf::AttributeIteratorConst::AttributeIteratorConst(
    AttributeIteratorConst const& o)
    : gi_(o.gi_), id_(o.id_) {
  // Each iterator owns its handle and deletes it in the destructor, so a copy needs a clone.
  // Sharing the handle would delete it twice.
  if (gi_ && o.handle_) handle_ = gi_->attributeIterator_iterClone(o);
}

// Emptying the source's handle leaves a single owner, and the source's destructor then deletes
// nothing.
GenericIf::AttributeIteratorConst::AttributeIteratorConst(
    AttributeIteratorConst&& o) noexcept
    : gi_(std::move(o.gi_)),
      id_(o.id_),
      handle_(std::exchange(o.handle_, {})) {}

// The parameter is already a copy or a moved value, so swapping is all that remains. The old
// handle leaves with o and is deleted by its destructor, and self-assignment needs no special
// case.
GenericIf::AttributeIteratorConst& GenericIf::AttributeIteratorConst::operator=(
    AttributeIteratorConst o) noexcept {
  std::swap(gi_, o.gi_);
  std::swap(id_, o.id_);
  std::swap(handle_, o.handle_);
  return *this;
}

GenericIf::AttributeIteratorConst::~AttributeIteratorConst() {
  if (gi_ && handle_) gi_->attributeIterator_iterDel(*this);
}

bool GenericIf::AttributeIteratorConst::nonNull() const {
  return gi_ && gi_->attributeIterator_nonNull(*this);
}

Ptr<GenericIf const> GenericIf::AttributeIteratorConst::obj() const {
  return gi_ ? gi_->attributeIterator_iterObj(*this) : nullptr;
}

Ptr<GenericIf> GenericIf::AttributeIteratorConst::key() const {
  return gi_ ? gi_->attributeIterator_iterKey(*this) : nullptr;
}

GenericIf::AttributeIteratorConst&
GenericIf::AttributeIteratorConst::operator++() {
  // Advancing at the end does nothing. A null result from iterInc keeps the present handle, which
  // suits an interface that advances its record in place.
  if (nonNull())
    if (IteratorHandle h = gi_->attributeIterator_iterInc(*this)) handle_ = h;
  return *this;
}

Ptr<GenericIf> GenericIf::AttributeIterator::obj() const {
  // The cast selects the overload that returns a modifiable object; the const one returns
  // Ptr<GenericIf const>.
  return gi_ ? const_cast<GenericIf*>(gi_.ptr())->attributeIterator_iterObj(
                   *this)
             : nullptr;
}

// ---- List and List_

KivType* GenericIf::List::_fwkType() {
  // Created once and shared afterwards, so comparing pointers is enough to test for the type, as
  // voidPtrIs does.
  static KivType* t = [] {
    auto* type =
        new KivType(Name("List"), nullptr, nullptr,
                    KivType::KivTypeFlags(KivType::KivTypeFlags::kValue));
    type->isNondestructingIs(true);
    type->sizeIs(sizeof(List));
    KivType::typeNodeIs(type, Name("Kiv::GenericIf::List"));
    return type;
  }();
  return t;
}

GenericIf::List_::List_(List list, bool isConst)
    : GenericIf(isConst), list_(std::move(list)) {
  PtrInterface::NotifieeConst::isRegisteredNotifieeIs(true);
}
GenericIf::List_::~List_() = default;

Ptr<GenericIf::List_> GenericIf::List_::List_Is(List list, bool isConst) {
  auto l = Ptr<List_>::adopt(new List_(std::move(list), isConst));
  l->hasNotificationActiveIs(true);
  return l;
}

GenericIf::List::Queue GenericIf::List_::elementsOf(GenericIf const* v) {
  // A null v also fails the cast, so a missing list and an interface of another class both throw
  // TypeException.
  auto const* l = dynamic_cast<List_ const*>(v);
  if (!l) throwTypeException("Kiv::GenericIf::List_");
  return static_cast<List const*>(l->voidPtrIs(List::_fwkType()))->elements();
}

KivType* GenericIf::List_::type() const { return List::_fwkType(); }

// The type check guards the untyped pointer, which the caller casts back blindly. It points into
// this object and is good only while the object lives.
void const* GenericIf::List_::voidPtrIs(Ptr<KivType const> const& t) const {
  if (t.ptr() != List::_fwkType()) throwTypeException("Kiv::GenericIf::List_");
  return &list_;
}

String8 GenericIf::List_::strRep() const {
  std::string out = "[";
  for (auto const& e : list_.elements()) {
    // A size of 1 means that just the bracket has been written, so no separator comes first:
    // elements 1 and 2 give "[1, 2]", and an empty list gives "[]".
    if (out.size() > 1) out += ", ";
    // The temporary string behind view() lives until the end of this statement, after the text has
    // been appended.
    out += e ? e->strRep().view() : std::string_view("null");
  }
  out += ']';
  return String8(out);
}

Ptr<GenericIf> GenericIf::List_::clone() { return List_Is(list_, isConst()); }

// ---- Built-in values

namespace {

// U64 need not be the same C++ type as unsigned long long even at equal width, so it is mapped
// explicitly to the one that has a type object.
template <class T>
KivType* builtinType() {
  if constexpr (std::is_same_v<T, Name>)
    return Name::_fwkType();
  else if constexpr (std::is_same_v<T, U64>)
    return Builtin<unsigned long long>::_fwkType();
  else
    return Builtin<T>::_fwkType();
}

// Calls f with a null T* for the built-in value type whose type object is
// t; false when t is none of them.
template <class F>
bool visitBuiltin(KivType const* t, F&& f) {
  // The tag pointer is always null and serves only to carry T into f; it must not be dereferenced.
  auto one = [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (t != builtinType<T>()) return false;
    f(tag);
    return true;
  };
  // Evaluation stops at the first match, so f runs at most once. A type added here also needs a
  // GenericIfValue instantiation below.
  return one(static_cast<bool*>(nullptr)) || one(static_cast<U32*>(nullptr)) ||
         one(static_cast<U64*>(nullptr)) ||
         one(static_cast<String8*>(nullptr)) ||
         one(static_cast<Name*>(nullptr));
}

}  // namespace

template <class T>
GenericIfValue<T>::GenericIfValue(T v, bool isConst)
    : GenericIf(isConst), value_(std::move(v)) {
  PtrInterface::NotifieeConst::isRegisteredNotifieeIs(true);
}

template <class T>
GenericIfValue<T>::~GenericIfValue() = default;

template <class T>
Ptr<GenericIfValue<T>> GenericIfValue<T>::valueIs(T v, bool isConst) {
  auto g =
      Ptr<GenericIfValue>::adopt(new GenericIfValue(std::move(v), isConst));
  g->hasNotificationActiveIs(true);
  return g;
}

template <class T>
KivType* GenericIfValue<T>::type() const {
  return builtinType<T>();
}

template <class T>
void const* GenericIfValue<T>::voidPtrIs(Ptr<KivType const> const& t) const {
  // Only the exact type is accepted, with no conversion: a U32 value asked for as U64 throws.
  if (t.ptr() != type()) throwTypeException(type()->name().c_str());
  return &value_;
}

template <class T>
String8 GenericIfValue<T>::strRep() const {
  return valueToStrep(value_);
}

template <class T>
Ptr<GenericIf> GenericIfValue<T>::attributeOp(AttributeOp const& op,
                                              Ptr<GenericIf const> const& key,
                                              Ptr<GenericIf> const& value) {
  // Comparisons on id 0 concern the value itself, and the other operand arrives in key. Anything
  // else goes to the base, which throws.
  if (op.attributeId() == 0 && op.isComparison())
    return kivComparison(op.opId(), value_, key);
  return GenericIf::attributeOp(op, key, value);
}

template <class T>
Ptr<GenericIf> GenericIfValue<T>::clone() {
  return valueIs(value_, isConst());
}

// The template members are defined in this source file, so other files can link only against the
// types instantiated here.
template class GenericIfValue<bool>;
template class GenericIfValue<U32>;
template class GenericIfValue<U64>;
template class GenericIfValue<String8>;
template class GenericIfValue<Name>;

// ---- GenericIfPtrInterface

GenericIfPtrInterface::GenericIfPtrInterface(bool isConst)
    : GenericIf(isConst) {}
GenericIfPtrInterface::~GenericIfPtrInterface() = default;

PtrInterface* GenericIfPtrInterface::obj() {
  // Drops const at the C++ level; what protects a const instance is the isConst check made in
  // attributeOp.
  return const_cast<PtrInterface*>(notifier());
}
PtrInterface const* GenericIfPtrInterface::obj() const { return notifier(); }

void const* GenericIfPtrInterface::voidPtrIs(
    Ptr<KivType const> const& t) const {
  if (t.ptr() != PtrInterface::_fwkType())
    throwTypeException(type()->name().c_str());
  return obj();
}

// ---- GenericIfEntity

namespace {

// The framework's attributes of every entity.
enum class FwkKind { name, parent, flag };
// The kind picks the branch that reads the attribute, and writable decides whether a write is let
// through.
struct FwkAttrDesc {
  AttributeId id;
  char const* name;
  FwkKind kind;
  bool writable;
};
// isNondestructing is the sole writable entry, and the write branch of attributeOp relies on that:
// it sets this flag without looking at the id.
constexpr FwkAttrDesc kFwkAttrs[] = {
    {FwkAttr::name, "name", FwkKind::name, false},
    {FwkAttr::parent, "parent", FwkKind::parent, false},
    {FwkAttr::isNondestructing, "isNondestructing", FwkKind::flag, true},
    {FwkAttr::kivHasAttrLogInterface, "kivHasAttrLogInterface", FwkKind::flag,
     false},
};

FwkAttrDesc const* fwkAttr(AttributeId id) {
  for (auto const& a : kFwkAttrs)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace

GenericIfEntity::GenericIfEntity(Ptr<Entity> const& entity, bool isConst)
    : GenericIfPtrInterface(isConst) {
  // Goes through this class's setter, so an object that is not an Entity is filtered out from the
  // start.
  GenericIfEntity::notifierIs(entity);
}
GenericIfEntity::~GenericIfEntity() = default;

Entity* GenericIfEntity::obj() {
  // The unchecked downcast relies on notifierIs, which stores either an Entity or null.
  return static_cast<Entity*>(GenericIfPtrInterface::obj());
}
Entity const* GenericIfEntity::obj() const {
  return static_cast<Entity const*>(GenericIfPtrInterface::obj());
}

// An object of another class turns into a null notifier here; operations on framework attributes
// then throw NullObjectException through kivEntity.
void GenericIfEntity::notifierIs(Ptr<PtrInterface const> const& n) {
  PtrInterface::NotifieeConst::notifierIs(
      Ptr<PtrInterface const>(dynamic_cast<Entity const*>(n.ptr())));
}

// An interface without an entity, or with one that reports no type, falls back to the type of
// Entity.
KivType* GenericIfEntity::type() const {
  Entity const* e = obj();
  KivType* t = e ? e->fwkType() : nullptr;
  return t ? t : Entity::_fwkType();
}

void const* GenericIfEntity::voidPtrIs(Ptr<KivType const> const& t) const {
  // The result is the address of the Entity even when the request names the derived type, because
  // obj() returns Entity const*. Other requests go to the base, which accepts PtrInterface alone.
  if (t.ptr() == type() || t.ptr() == Entity::_fwkType()) return obj();
  return GenericIfPtrInterface::voidPtrIs(t);
}

String8 GenericIfEntity::attributeString(AttributeId id) const {
  // The entity is asked first; the search through the type's attributes serves an interface that
  // has none.
  if (Entity const* e = obj()) return e->attributeString(id);
  return GenericIfPtrInterface::attributeString(id);
}

AttributeId GenericIfEntity::attributeId(String8 name) const {
  for (auto const& a : kFwkAttrs)
    if (name == a.name) return a.id;
  return GenericIfPtrInterface::attributeId(std::move(name));
}

Ptr<GenericIf> GenericIfEntity::attributeOp(AttributeOp const& op,
                                            Ptr<GenericIf const> const& key,
                                            Ptr<GenericIf> const& value) {
  // The order of checks decides which error a caller sees. A modifying operation on a const
  // instance fails first, even for an unknown id; ids outside the table then go to the base before
  // an entity is required, and a key is refused last.
  if (op.isModifying() && isConst())
    throwConstException("attempting to modify a const instance");
  FwkAttrDesc const* a = fwkAttr(op.attributeId());
  if (!a) return GenericIfPtrInterface::attributeOp(op, key, value);
  Entity& e = kivEntity();
  if (key) throwBadIndexAttrException(a->name);
  if (op.opId() == AttributeOp::kRead) {
    switch (a->kind) {
      case FwkKind::name: {
        // The local copy provides an address to pass; genericIf copies the name before n goes out
        // of scope.
        Name const n = e.name();
        return Name::_fwkType()->genericIf(&n, isConst());
      }
      case FwkKind::parent:
        // The parent's interface inherits this one's constness, so a const view cannot be used to
        // reach a writable parent. Without a parent the result is an empty handle, which a dump
        // shows as "null".
        return KivType::genericIf(e.parent(), isConst());
      case FwkKind::flag: {
        // Two flags exist, so whatever is not isNondestructing reads kivHasAttrLogInterface. A
        // third flag in the table would need its own case here.
        bool const v = a->id == FwkAttr::isNondestructing
                           ? e.isNondestructing()
                           : e.kivHasAttrLogInterface();
        return kivBoolResult(v);
      }
    }
  }
  if (op.opId() == AttributeOp::kWrite && a->writable) {
    // Refuses a missing value before it is dereferenced. voidPtrIs then throws unless the value is
    // exactly a bool, which makes the cast below valid.
    if (!value) throwTypeException(a->name);
    e.isNondestructingIs(
        *static_cast<bool const*>(value->voidPtrIs(Builtin<bool>::_fwkType())));
    return {};
  }
  // Reached by writes to read-only attributes and by operations other than read and write.
  throwOpNotSupportedException(a->name, op.opId(), false);
}

String8 GenericIfEntity::strRep() const {
  return valueToStrepOfRawPtr(obj(), typeid(Entity));
}

Ptr<GenericIf> GenericIfEntity::clone() {
  // The clone is a second interface on the same entity with the same constness; the entity is not
  // copied.
  auto g = Ptr<GenericIfEntity>::adopt(new GenericIfEntity(obj(), isConst()));
  g->hasNotificationActiveIs(true);
  return g;
}

Entity& GenericIfEntity::kivEntity() const {
  Entity const* e = obj();
  if (!e) throwNullObjectException(type()->name().c_str());
  // Gives write access whatever isConst says, so a caller must have refused modifying operations
  // already, as attributeOp does on entry.
  return const_cast<Entity&>(*e);
}

// ---- The type objects' factories

Ptr<GenericIf> KivType::genericIf(void const* value, bool isConst) const {
  Ptr<GenericIf> r;
  bool const builtin = visitBuiltin(this, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    // A null value gives T{}, such as 0 for U32 or false for bool. Otherwise the value is copied,
    // so the caller's storage need only last for the call.
    r = GenericIfValue<T>::valueIs(value ? *static_cast<T const*>(value) : T{},
                                   isConst);
  });
  if (!builtin)
    throwRangeException(format("%s has no generic interface over a value",
                               qualifiedName().c_str()));
  return r;
}

// A built-in value from a list of at most one element; none gives the
// default value.
Ptr<GenericIf> KivType::genericIf(GenericIf const* args, bool isConst) const {
  Ptr<GenericIf> r;
  bool const builtin = visitBuiltin(this, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    // For the U32 type, an empty list gives 0, a list holding the U32 value 7 gives 7, and two
    // elements throw UnknownArgException. A null element is caught before it is dereferenced.
    GenericIf::List::Queue const q = GenericIf::List_::elementsOf(args);
    if (q.size() > 1) GenericIf::throwUnknownArgException(name().c_str());
    if (!q.empty() && !q[0]) GenericIf::throwTypeException(name().c_str());
    // Asking with this type object makes voidPtrIs throw for an element of another type, so the
    // cast sees nothing but a T.
    T v = q.empty() ? T{} : *static_cast<T const*>(q[0]->voidPtrIs(this));
    r = GenericIfValue<T>::valueIs(std::move(v), isConst);
  });
  if (!builtin)
    throwRangeException(
        format("%s has no list constructor", qualifiedName().c_str()));
  return r;
}

Ptr<GenericIf> KivType::genericIf(String8 const& text, bool isConst) const {
  Ptr<GenericIf> r;
  bool const builtin = visitBuiltin(this, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    // The text is parsed as T only once the type has matched, so a type that is not built in
    // throws the range error below whatever the text says.
    r = GenericIfValue<T>::valueIs(strepToValue<T>(text), isConst);
  });
  if (!builtin)
    throwRangeException(format("%s has no generic interface from text",
                               qualifiedName().c_str()));
  return r;
}

Ptr<GenericIf> KivType::genericIf_(PtrInterface* obj, bool isConst) const {
  // If obj is not an Entity, the cast gives null and the interface is still created, but without
  // an entity behind it.
  auto g = Ptr<GenericIfEntity>::adopt(
      new GenericIfEntity(dynamic_cast<Entity*>(obj), isConst));
  g->hasNotificationActiveIs(true);
  return g;
}

Ptr<GenericIf> KivType::genericIf(PtrInterface* obj, bool isConst) {
  // Null in gives an empty handle out, so callers can pass an optional object such as a parent and
  // test the result.
  if (!obj) return {};
  KivType const* t = obj->fwkType();
  // The object's own type object makes the interface; an object that reports none is handled by
  // that of Entity.
  return (t ? t : Entity::_fwkType())->genericIf_(obj, isConst);
}

}  // namespace Kiv
