// The type registry: type objects (KivType), attribute descriptors (KivAttr)
// and the process-wide table of type nodes by qualified name.
//
// Type objects live for the whole process: whoever creates one marks it
// nondestructing. Links between them (base, derived types, value and key
// types of attributes) are counted and may form cycles, which is harmless for
// objects that are never destroyed. The owner link of an attribute is not
// counted: the type owns its attributes.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "Kiv/Entity.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

class Dir;
class GenericIf;
class KivType;
namespace NboAttrLog {
class In;
class Out;
}  // namespace NboAttrLog

// Descriptor of one attribute of one type. The registry stores the flag
// words and introspection flags as given: their bits are the vocabulary of
// the module that declares the attribute.
class KIV_EXPORT KivAttr : public PtrInterface {
 public:
  struct AttrFlags {
    U32 word0 = 0;
    U32 word1 = 0;
    constexpr AttrFlags() = default;
    constexpr AttrFlags(U32 w0, U32 w1) : word0(w0), word1(w1) {}
    constexpr bool operator==(AttrFlags const&) const = default;
  };
  enum KivAttrIntrospectionFlags : U32 {};

  KivAttr(Name name, KivType* owner, Ptr<KivType> valueType, AttrFlags flags,
          AttributeId id);
  ~KivAttr() override;

  Name name() const { return name_; }
  AttributeId id() const { return id_; }
  KivType* owner() const { return owner_; }
  KivType* valueType() const { return valueType_.ptr(); }
  KivType* keyType() const { return keyType_.ptr(); }
  AttrFlags flags() const { return flags_; }
  // Absent unless given: collections are declared without them.
  std::optional<KivAttrIntrospectionFlags> introspectionFlags() const {
    return introspection_;
  }
  // The key attribute named when the collection attribute was created.
  KivAttr* keyAttr() const { return keyAttr_.ptr(); }
  KivAttr* inverseAttr() const { return inverse_.ptr(); }
  std::vector<Name> const& elementArgNameQ() const { return elementArgNames_; }
  std::vector<Name> const& elementArgTypeQ() const { return elementArgTypes_; }
  Name keyAttrName() const { return keyAttrName_; }
  // Absent unless given.
  std::optional<bool> isOrdered() const { return ordered_; }
  U32 collectionKind() const { return collectionKind_; }
  bool isCollection() const { return collectionKind_ != 0; }

  virtual void introspectionFlagsIs(KivAttrIntrospectionFlags f);
  virtual void keyTypeIs(Ptr<KivType> const& t);
  virtual void elementArgNameQEnq(Name n);
  virtual void elementArgTypeQEnq(Name n);
  virtual void keyAttrNameIs(Name n);
  virtual void isOrderedIs(bool v);
  virtual void collectionKindIs(U32 kind);
  // A copy of this attribute owned by `type`, for a type that inherits it.
  virtual Ptr<KivAttr> copyForType(Ptr<KivType> const& type) const;

  // Attribute scope. A plain attribute has no members: lookups find nothing
  // and creation raises InternalException.
  virtual KivAttr const* attr(Name n) const;
  virtual KivAttr* attr(Name n);
  virtual Ptr<KivAttr> attrIs(Name n, Ptr<KivType> const& valueType,
                              KivAttr* keyAttr, KivAttr* inverse,
                              AttrFlags const& flags, AttributeId id);
  virtual void attrDel(Name n);

 private:
  Name name_;
  KivType* owner_;
  Ptr<KivType> valueType_;
  Ptr<KivType> keyType_;
  AttrFlags flags_;
  AttributeId id_;
  std::optional<KivAttrIntrospectionFlags> introspection_;
  Ptr<KivAttr> keyAttr_;
  Ptr<KivAttr> inverse_;
  std::vector<Name> elementArgNames_;
  std::vector<Name> elementArgTypes_;
  Name keyAttrName_;
  std::optional<bool> ordered_;
  U32 collectionKind_ = 0;

  friend class KivTypeAttr;
};

// The attribute scope of a type: its attributes by name.
class KIV_EXPORT KivTypeAttr : public KivAttr {
 public:
  explicit KivTypeAttr(KivType* type);
  ~KivTypeAttr() override;

  KivType* type() const { return owner(); }
  U32 attrCount() const { return static_cast<U32>(members_.size()); }

  KivAttr const* attr(Name n) const override;
  KivAttr* attr(Name n) override;
  // Raises NameInUseException when the name is taken.
  Ptr<KivAttr> attrIs(Name n, Ptr<KivType> const& valueType, KivAttr* keyAttr,
                      KivAttr* inverse, AttrFlags const& flags,
                      AttributeId id) override;
  void attrDel(Name n) override;
  // Enters `a` under its name unless the name is taken; true when entered.
  bool attrEnter(Ptr<KivAttr> const& a);

 private:
  std::map<Name, Ptr<KivAttr>> members_;
};

// A type object. It is an entity so that tools can hold and name it like any
// other; its name is the type's short name, its qualified name the name of
// its type node.
class KIV_EXPORT KivType : public Entity {
 public:
  class KivTypeFlags {
   public:
    static constexpr U32 kEntity = 0x1;
    static constexpr U32 kValue = 0x2;
    static constexpr U32 kEnumType = 0x4;
    static constexpr U32 kGenericIfSupport = 0x8;

    constexpr KivTypeFlags() = default;
    constexpr explicit KivTypeFlags(U32 v) : v_(v) {}
    constexpr U32 value() const { return v_; }
    constexpr bool test(U32 bits) const { return (v_ & bits) == bits; }
    constexpr void set(U32 bits, bool on) {
      v_ = on ? (v_ | bits) : (v_ & ~bits);
    }
    constexpr bool operator==(KivTypeFlags const&) const = default;

   private:
    U32 v_ = 0;
  };

  // The attribute that an enumeration type's scope holds for the value
  // itself; it is found by this name and installed with valAttrIs.
  static constexpr char const* kEnumValueAttrName = "value";
  // Below the module range (258 up) and distinct from every other framework
  // attribute id.
  static constexpr AttributeId kEnumValueAttrId = 255;

  // `scope` is the enclosing type, if any; `base` the type this one derives
  // from, if any.
  KivType(Name name, KivType* scope, KivType* base, KivTypeFlags const& flags);
  ~KivType() override;

  KivType* base() const { return base_.ptr(); }
  KivType* scope() const { return scope_; }
  KivTypeFlags typeFlags() const { return flags_; }
  unsigned size() const { return size_; }
  bool isEntity() const { return flags_.test(KivTypeFlags::kEntity); }
  bool isValue() const { return flags_.test(KivTypeFlags::kValue); }
  bool isEnumType() const { return flags_.test(KivTypeFlags::kEnumType); }
  bool hasGenericIfSupport() const {
    return flags_.test(KivTypeFlags::kGenericIfSupport);
  }
  void isEntityIs(bool v) { flagIs(KivTypeFlags::kEntity, v); }
  void isValueIs(bool v) { flagIs(KivTypeFlags::kValue, v); }
  // Turning it on gives the scope the enumeration's value attribute.
  void isEnumTypeIs(bool v);
  void hasGenericIfSupportIs(bool v) {
    flagIs(KivTypeFlags::kGenericIfSupport, v);
  }
  // The name of the type node, or the short name while it has none.
  Name qualifiedName() const;

  // The attribute scope.
  KivTypeAttr* type_Attr() const { return typeAttr_.ptr(); }
  KivAttr* valAttr() const { return valAttr_.ptr(); }

  KivType* derivedTypeQ(U32 i) const {
    return i < derived_.size() ? derived_[i].ptr() : nullptr;
  }
  U32 derivedTypeQCount() const { return static_cast<U32>(derived_.size()); }
  KivAttr* attributeQ(U32 i) const {
    return i < attributes_.size() ? attributes_[i].ptr() : nullptr;
  }
  U32 attributeQCount() const { return static_cast<U32>(attributes_.size()); }
  // Position in the attribute queue of the attribute named n.
  std::optional<U32> attributeQIdx(Name const& n) const;
  std::vector<Name> const& constructorArgNameQ() const { return ctorNames_; }
  std::vector<Name> const& constructorArgTypeQ() const { return ctorTypes_; }

  // ---- Factory operations. The defaults raise RangeException naming the
  // type: a type object makes only what its type can be made from.

  // A new entity of this type with the given name, placed nowhere.
  virtual Ptr<Entity> newEntity(Name const& name, Dir* dir) const;
  // A new entity of this type from the constructor arguments of a peer's
  // declaration, read from `in`; placed nowhere, with no stream adapter.
  // flags, n and arg are the demultiplexer's, for types that need them.
  virtual Ptr<Entity> newEntity(Ptr<NboAttrLog::In> const& in,
                                PtrInterface::NotifieeConst::Kiv_BitSet flags,
                                unsigned n, PtrInterface* arg) const;
  // Gives `child`, a member of its parent's collection `attr`, its stream
  // adapter on `out`, the log of its parent. The default does nothing:
  // only types with owning collections have members to mount.
  virtual void childAttrLogIs(Ptr<KivAttr const> const& attr,
                              Ptr<PtrInterface> const& child,
                              Ptr<NboAttrLog::Out> const& out) const;

  // Generic interfaces (Kiv/GenericIf.h), each new and active. The value
  // forms serve the built-in value types (bool, U32, U64, Kiv::String8,
  // Kiv::Name) and raise RangeException for any other type; a module's type
  // object overrides what its type supports.

  // Over a copy of the value `value` points to; null: the default value.
  virtual Ptr<GenericIf> genericIf(void const* value, bool isConst) const;
  // Made from an argument list (a Kiv::GenericIf::List_).
  virtual Ptr<GenericIf> genericIf(GenericIf const* args, bool isConst) const;
  // Over the value that `text`, the whole of it, reads as.
  virtual Ptr<GenericIf> genericIf(String8 const& text, bool isConst) const;
  // Over `obj`, an object of this type. The default gives the framework's
  // Kiv::GenericIfEntity, over no entity when obj is none.
  virtual Ptr<GenericIf> genericIf_(PtrInterface* obj, bool isConst) const;
  // Over `obj` through its own type object; null for null. Note that a
  // nullptr argument matches several overloads: pass a typed pointer.
  static Ptr<GenericIf> genericIf(PtrInterface* obj, bool isConst);

  // ---- Registration

  virtual void derivedTypeQEnq(Ptr<KivType> const& t);
  virtual void typeFlagsIs(KivTypeFlags const& f) { flags_ = f; }
  virtual void sizeIs(unsigned s) { size_ = s; }
  // Installs the value attribute; const because the value attribute is a
  // view of the type's scope, which is not part of the type's identity.
  virtual void valAttrIs(KivAttr* a) const { valAttr_ = a; }
  // Appends to the declaration order and enters the attribute in the scope
  // unless an attribute of its name is there. A second attribute of the same
  // name in the queue raises NameInUseException.
  virtual void attributeQEnq(Ptr<KivAttr> const& a);
  virtual void constructorArgNameQEnq(Name n) {
    ctorNames_.push_back(std::move(n));
  }
  virtual void constructorArgTypeQEnq(Name n) {
    ctorTypes_.push_back(std::move(n));
  }
  virtual void scopeIs(KivType* s) { scope_ = s; }

  // ---- Entity references (Kiv/Reference.h): how a path step reaches a
  // member of a collection and how a member's key is written. The defaults
  // know no collections.

  // The member of `owner`'s collection named `collection` whose key reads
  // from `keyText`, the key's own text form; null when there is none. A key
  // text that does not read as the key type raises the key reader's error.
  virtual Ptr<Entity> kivMember(Entity* owner, Name const& collection,
                                String8 const& keyText) const;
  // The text form of `member`'s key in its parent's collection; empty when
  // this type is no collection member.
  virtual String8 kivMemberKeyStrep(Entity const* member) const;

  // ---- Type nodes: the process-wide table of types by qualified name. Safe
  // to use from any thread; register a type before handing it to others.

  // Registers t under qualifiedName. The same pair again is a no-op; a name
  // taken by another type raises NameInUseException.
  static void typeNodeIs(KivType const* t, Name const& qualifiedName);
  // The type registered under qualifiedName, or null.
  static KivType* typeNode(Name const& qualifiedName);

 private:
  void flagIs(U32 bits, bool v) { flags_.set(bits, v); }

  KivType* scope_;
  Ptr<KivType> base_;
  KivTypeFlags flags_;
  unsigned size_ = 0;
  mutable Ptr<KivAttr> valAttr_;
  mutable Name qualifiedName_;
  Ptr<KivTypeAttr> typeAttr_;
  std::vector<Ptr<KivType>> derived_;
  std::vector<Ptr<KivAttr>> attributes_;
  std::vector<Name> ctorNames_;
  std::vector<Name> ctorTypes_;
};

// Type objects of the built-in value types: "bool", "U32", "U64" and
// "Kiv::String8" (Kiv::Name's is Kiv::Name::_fwkType()). Like every
// framework type object, each is made on first use; threads that ask at
// once all get the one finished object.
template <class T>
class Builtin {
 public:
  static KivType* _fwkType();
};
template <>
KIV_EXPORT KivType* Builtin<bool>::_fwkType();
template <>
KIV_EXPORT KivType* Builtin<unsigned int>::_fwkType();
template <>
KIV_EXPORT KivType* Builtin<unsigned long long>::_fwkType();
template <>
KIV_EXPORT KivType* Builtin<String8>::_fwkType();

}  // namespace Kiv
