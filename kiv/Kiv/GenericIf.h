// The generic interface: reflective access to a value or an entity by
// attribute id or name, generic iteration of collections and generic change
// events.
//
// A generic interface (GenericIf) wraps one value or one entity. A caller
// that knows only ids or names asks it for attribute operations
// (attributeOp); values cross as generic interfaces too: a result is a new
// interface over a copy of the value, an argument is read through its
// voidPtrIs(type). Type objects make the interfaces (KivType::genericIf).
//
// An entity's interface is a notifiee of its entity (the module registers an
// adapter on the entity for it) and turns changes into the events
// onAttribute(id) and onAttribute(id, key), which go to the interface's
// Subscriber. A subscriber should not hold its interface counted, or the two
// keep each other alive until subscriberIs(nullptr).
#pragma once

#include <initializer_list>
#include <vector>

#include "Kiv/Entity.h"
#include "Kiv/Exception.h"
#include "Kiv/Export.h"
#include "Kiv/KivType.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Text.h"
#include "Kiv/Types.h"

namespace Kiv {

class KIV_EXPORT GenericIf : public PtrInterface::Notifiee {
 public:
  class AttributeIteratorConst;
  class AttributeIterator;
  class List;
  class List_;
  class Subscriber;

  // ---- Requests

  class AttributeOp {
   public:
    using OpId = int;
    // 0 to 127 read, 128 to 255 modify, 256 to 262 compare (on attribute
    // 0, the value itself). kIterate only names iteration in errors.
    static constexpr OpId kRead = 0;
    static constexpr OpId kCount = 1;
    static constexpr OpId kVersion = 2;
    static constexpr OpId kContains = 3;
    static constexpr OpId kIterate = 4;
    static constexpr OpId kWrite = 128;
    static constexpr OpId kDelete = 129;
    static constexpr OpId kEqual = 256;
    static constexpr OpId kNotEqual = 257;
    static constexpr OpId kGreater = 258;
    static constexpr OpId kLess = 259;
    static constexpr OpId kGreaterEqual = 260;
    static constexpr OpId kLessEqual = 261;
    static constexpr OpId kIsDefault = 262;

    constexpr AttributeOp(AttributeId attr, OpId op)
        : attributeId_(attr), opId_(op) {}
    constexpr AttributeId attributeId() const { return attributeId_; }
    constexpr OpId opId() const { return opId_; }
    constexpr bool isModifying() const { return opId_ >= 128 && opId_ <= 255; }
    constexpr bool isComparison() const {
      return opId_ >= kEqual && opId_ <= kIsDefault;
    }

   private:
    AttributeId attributeId_;
    OpId opId_;
  };

  // The iterator object behind an AttributeIteratorConst; only the
  // interface that made it knows what it is.
  using IteratorHandle = void*;

  // ---- Errors. Each exception carries kGenericIf and its own id.

  static constexpr Exception::Id kGenericIf = 32;
  class Error : public Exception {
   public:
    Error(String8 m, Id id)
        : Exception(std::move(m), IdBitArray(kGenericIf).set(id)) {}
  };
#define KIV_GENERIC_IF_ERROR(Class, id)                     \
  class Class : public Error {                              \
   public:                                                  \
    static constexpr Id kId = id;                           \
    explicit Class(String8 m) : Error(std::move(m), kId) {} \
  };
  KIV_GENERIC_IF_ERROR(ConstException, 33)
  KIV_GENERIC_IF_ERROR(BadIndexAttrException, 34)
  KIV_GENERIC_IF_ERROR(TypeException, 35)
  KIV_GENERIC_IF_ERROR(UnknownArgException, 36)
  KIV_GENERIC_IF_ERROR(OpNotSupportedException, 37)
  KIV_GENERIC_IF_ERROR(UnknownAttrException, 38)
  KIV_GENERIC_IF_ERROR(NullObjectException, 39)
#undef KIV_GENERIC_IF_ERROR

  // The text is `what` itself.
  [[noreturn]] static void throwConstException(char const* what);
  // "attribute <attr> takes no key"
  [[noreturn]] static void throwBadIndexAttrException(char const* attr);
  // "type mismatch or missing value: <what>": a key, value or argument that
  // is absent (`what` names it), or an interface asked for a type it does
  // not hold (`what` is its own type).
  [[noreturn]] static void throwTypeException(char const* what);
  // "unexpected extra argument to <owner>"
  [[noreturn]] static void throwUnknownArgException(char const* owner);
  // "operation <op> is not supported on attribute <attr>", followed by
  // " with a key" when `withKey`.
  [[noreturn]] static void throwOpNotSupportedException(char const* attr,
                                                        AttributeOp::OpId op,
                                                        bool withKey);
  // "unknown attribute <attr>"
  [[noreturn]] static void throwUnknownAttrException(char const* attr);
  // "no <type> entity behind this generic interface": an operation that
  // reads the entity of an interface that has none.
  [[noreturn]] static void throwNullObjectException(char const* type);

  // ---- The interface

  explicit GenericIf(bool isConst);
  ~GenericIf() override;

  // A const interface refuses modifying operations.
  bool isConst() const { return isConst_; }

  // The type object of the value, uncounted.
  virtual KivType* type() const = 0;
  // The address of the value of type `t` that the interface holds (for an
  // entity, the entity); TypeException when it holds none.
  virtual void const* voidPtrIs(Ptr<KivType const> const& t) const = 0;
  // Name of attribute `id` in the type's registry; empty when unknown.
  virtual String8 attributeString(AttributeId id) const;
  // Id of the attribute named `name`; this base form knows no attribute and
  // raises UnknownAttrException.
  virtual AttributeId attributeId(String8 name) const;
  // Runs `op`. `key` selects a member of a collection (or is a comparison's
  // operand); `value` is what is written or added. Null where nothing
  // results. This base form serves no attribute: OpNotSupportedException
  // for an attribute the registry names, UnknownAttrException otherwise.
  virtual Ptr<GenericIf> attributeOp(AttributeOp const& op,
                                     Ptr<GenericIf const> const& key,
                                     Ptr<GenericIf> const& value);
  // The value's quoted text form.
  virtual String8 strRep() const = 0;
  // Marks the interface as a zombie (or revives it).
  virtual void kivDoZombieReactors(bool z);

  // ---- Iteration of collection attributes. The base forms know no
  // collection: OpNotSupportedException with kIterate.
  virtual AttributeIteratorConst attributeIteratorConst(AttributeId id) const;
  // Starts at the member with exactly `key`; on no member when none has it.
  virtual AttributeIteratorConst attributeIteratorKeyConst(
      AttributeId id, Ptr<GenericIf const> const& key) const;
  // The current member's interface; null when the iterator is on none.
  virtual Ptr<GenericIf> attributeIterator_iterObj(
      AttributeIteratorConst const& it);
  virtual Ptr<GenericIf const> attributeIterator_iterObj(
      AttributeIteratorConst const& it) const;
  // Advances. An empty result means the same iterator object, advanced; a
  // non-empty one replaces the record's handle.
  virtual IteratorHandle attributeIterator_iterInc(
      AttributeIteratorConst const& it) const;
  // The current member's key, const; null on no member.
  virtual Ptr<GenericIf> attributeIterator_iterKey(
      AttributeIteratorConst const& it) const;
  virtual IteratorHandle attributeIterator_iterClone(
      AttributeIteratorConst const& it) const;
  virtual bool attributeIterator_nonNull(
      AttributeIteratorConst const& it) const;
  // Frees the iterator object; returns an empty handle.
  virtual IteratorHandle attributeIterator_iterDel(
      AttributeIteratorConst const& it) const;
  virtual AttributeIterator attributeIterator(AttributeId id);
  virtual AttributeIterator attributeIteratorKey(
      AttributeId id, Ptr<GenericIf const> const& key);

  // A new, active interface over the same value with the same isConst.
  virtual Ptr<GenericIf> clone() = 0;
  Ptr<GenericIf> clone() const { return const_cast<GenericIf*>(this)->clone(); }

  // ---- Events

  Subscriber* subscriber() const { return subscriber_.ptr(); }
  void subscriberIs(Ptr<Subscriber> const& s) { subscriber_ = s; }
  // Attribute `id` changed; for a collection, without saying which member.
  void onAttribute(AttributeId id) override;
  // The member with `key` of collection `id` was added, changed or removed.
  void onAttribute(AttributeId id, Ptr<GenericIf const> const& key);

 protected:
  // A bool result, with this interface's isConst.
  Ptr<GenericIf> kivBoolResult(bool v) const;
  // The comparison `op` (256 to 262) of `v`, this interface's value, with
  // the value of `operand` (which 262 does not read), as a bool interface.
  // T needs == and <.
  template <class T>
  Ptr<GenericIf> kivComparison(AttributeOp::OpId op, T const& v,
                               Ptr<GenericIf const> const& operand) const;

 private:
  Ptr<Subscriber> subscriber_;
  bool isConst_;
};

// Receives the events of one generic interface.
class KIV_EXPORT GenericIf::Subscriber : public PtrInterface {
 public:
  virtual void onAttribute(GenericIf& gi, AttributeId id);
  virtual void onAttribute(GenericIf& gi, AttributeId id,
                           Ptr<GenericIf const> const& key);
};

// The record of one iteration: the interface, the attribute and the
// interface's iterator object, which the record owns (copying clones it,
// destruction frees it).
class KIV_EXPORT GenericIf::AttributeIteratorConst {
 public:
  AttributeIteratorConst() = default;
  AttributeIteratorConst(Ptr<GenericIf const> gi, AttributeId id,
                         IteratorHandle h)
      : gi_(std::move(gi)), id_(id), handle_(h) {}
  AttributeIteratorConst(AttributeIteratorConst const& o);
  AttributeIteratorConst(AttributeIteratorConst&& o) noexcept;
  AttributeIteratorConst& operator=(AttributeIteratorConst o) noexcept;
  ~AttributeIteratorConst();

  GenericIf const* genericIf() const { return gi_.ptr(); }
  AttributeId attributeId() const { return id_; }
  IteratorHandle handle() const { return handle_; }

  bool nonNull() const;
  explicit operator bool() const { return nonNull(); }
  Ptr<GenericIf const> obj() const;
  Ptr<GenericIf> key() const;
  // Advances while on a member; on none it stays.
  AttributeIteratorConst& operator++();

 protected:
  Ptr<GenericIf const> gi_;
  AttributeId id_ = 0;
  IteratorHandle handle_ = nullptr;
};

class KIV_EXPORT GenericIf::AttributeIterator : public AttributeIteratorConst {
 public:
  using AttributeIteratorConst::AttributeIteratorConst;
  explicit AttributeIterator(AttributeIteratorConst it)
      : AttributeIteratorConst(std::move(it)) {}
  // The member's interface, writable unless the interface is const.
  Ptr<GenericIf> obj() const;
};

// An argument list value: a queue of interfaces, each possibly null.
class KIV_EXPORT GenericIf::List {
 public:
  using Queue = std::vector<Ptr<GenericIf>>;

  // "Kiv::GenericIf::List"
  static KivType* _fwkType();

  List() = default;
  List(std::initializer_list<Ptr<GenericIf>> elements) : elements_(elements) {}
  explicit List(Queue elements) : elements_(std::move(elements)) {}

  Queue const& elements() const { return elements_; }
  void elementEnq(Ptr<GenericIf> g) { elements_.push_back(std::move(g)); }

 private:
  Queue elements_;
};

// The interface of an argument list.
class KIV_EXPORT GenericIf::List_ final : public GenericIf {
 public:
  explicit List_(List list = {}, bool isConst = false);
  ~List_() override;
  static Ptr<List_> List_Is(List list, bool isConst = false);

  // A copy of the element queue of `v`, which must be a List_; otherwise
  // TypeException("Kiv::GenericIf::List_").
  static List::Queue elementsOf(GenericIf const* v);

  List const& value() const { return list_; }
  void valIs(List list) { list_ = std::move(list); }

  KivType* type() const override;
  void const* voidPtrIs(Ptr<KivType const> const& t) const override;
  // "[a, b]", each element's strRep, "null" for a null one.
  String8 strRep() const override;
  Ptr<GenericIf> clone() override;
  using GenericIf::clone;

 private:
  List list_;
};

// Interfaces of the built-in values: bool, U32, U64, Kiv::String8 and
// Kiv::Name. They observe nothing. Attribute 0 is the value itself, with the
// comparisons 256 to 262.
template <class T>
class GenericIfValue final : public GenericIf {
 public:
  GenericIfValue(T v, bool isConst);
  ~GenericIfValue() override;
  static Ptr<GenericIfValue> valueIs(T v, bool isConst = false);

  T const& value() const { return value_; }
  // Not limited by isConst.
  void valIs(T v) { value_ = std::move(v); }

  KivType* type() const override;
  // Only the value's own type object is accepted.
  void const* voidPtrIs(Ptr<KivType const> const& t) const override;
  String8 strRep() const override;
  Ptr<GenericIf> attributeOp(AttributeOp const& op,
                             Ptr<GenericIf const> const& key,
                             Ptr<GenericIf> const& value) override;
  Ptr<GenericIf> clone() override;
  using GenericIf::clone;

 private:
  T value_;
};
extern template class KIV_EXPORT GenericIfValue<bool>;
extern template class KIV_EXPORT GenericIfValue<U32>;
extern template class KIV_EXPORT GenericIfValue<U64>;
extern template class KIV_EXPORT GenericIfValue<String8>;
extern template class KIV_EXPORT GenericIfValue<Name>;

// An interface over a counted object, its notifier. The object is held
// counted, so it lives as long as the interface.
class KIV_EXPORT GenericIfPtrInterface : public GenericIf {
 public:
  explicit GenericIfPtrInterface(bool isConst);
  ~GenericIfPtrInterface() override;

  // The object, uncounted; null when there is none.
  virtual PtrInterface* obj();
  virtual PtrInterface const* obj() const;
  // Kiv::PtrInterface::_fwkType() gives the object.
  void const* voidPtrIs(Ptr<KivType const> const& t) const override;
};

// An interface over an entity. This class serves the framework's attributes
// (name 1, parent 2, isNondestructing 6, kivHasAttrLogInterface 154); a
// module's class for its type serves the rest and passes these on. Every
// operation that reads the entity raises NullObjectException when there is
// none.
class KIV_EXPORT GenericIfEntity : public GenericIfPtrInterface {
 public:
  GenericIfEntity(Ptr<Entity> const& entity, bool isConst);
  ~GenericIfEntity() override;

  Entity* obj() override;
  Entity const* obj() const override;
  // Stores n if it is an entity; anything else detaches.
  void notifierIs(Ptr<PtrInterface const> const& n) override;

  // The entity's type object; Kiv::Entity's without an entity.
  KivType* type() const override;
  // The entity for its own type, Kiv::Entity's and Kiv::PtrInterface's.
  void const* voidPtrIs(Ptr<KivType const> const& t) const override;
  String8 attributeString(AttributeId id) const override;
  AttributeId attributeId(String8 name) const override;
  Ptr<GenericIf> attributeOp(AttributeOp const& op,
                             Ptr<GenericIf const> const& key,
                             Ptr<GenericIf> const& value) override;
  // The entity's reference text (Kiv/Reference.h); "null" without one.
  String8 strRep() const override;
  Ptr<GenericIf> clone() override;
  using GenericIf::clone;

 protected:
  // The entity; NullObjectException naming the type when there is none.
  Entity& kivEntity() const;
};

// ---- Inline parts

template <class T>
Ptr<GenericIf> GenericIf::kivComparison(
    AttributeOp::OpId op, T const& v,
    Ptr<GenericIf const> const& operand) const {
  if (op == AttributeOp::kIsDefault) return kivBoolResult(v == T{});
  if (!operand) throwTypeException("kivOpArg");
  T const& o = *static_cast<T const*>(operand->voidPtrIs(type()));
  switch (op) {
    case AttributeOp::kEqual:
      return kivBoolResult(v == o);
    case AttributeOp::kNotEqual:
      return kivBoolResult(!(v == o));
    case AttributeOp::kGreater:
      return kivBoolResult(o < v);
    case AttributeOp::kLess:
      return kivBoolResult(v < o);
    case AttributeOp::kGreaterEqual:
      return kivBoolResult(!(v < o));
    default:
      return kivBoolResult(!(o < v));
  }
}

}  // namespace Kiv
