// The generic interface of InfoKey, its attributes named by the schema's
// table.
#include "ExtensionMgr/generic/Generic.h"

namespace Extension {

namespace {

using Kiv::GenericIf;
using Kiv::Ptr;
using Attr = schema::attr::InfoKey;

// The lookup result is dereferenced unchecked, so id must be in the InfoKey table; attributeOp
// calls this only under the case labels of its named attributes.
Kiv::String8 attrName(Kiv::AttributeId id) {
  return Kiv::String8(schema::findAttr(schema::kInfoKeyAttrs, id)->name);
}

// Matched by position with the schema's ctorParams and with the casts in genericIfListConstructor:
// entry 0 is read back as a String8, entry 1 as a U32. Reordering one means reordering all three.
Kiv::KivType* (*const kArgTypes[])() = {&Kiv::Builtin<Kiv::String8>::_fwkType,
                                        &Kiv::Builtin<unsigned int>::_fwkType};

}  // namespace

InfoKey::GenericIf_::GenericIf_(InfoKey const& key, bool isConst)
    : GenericIf(isConst), value_(key) {
  PtrInterface::NotifieeConst::isRegisteredNotifieeIs(true);
}

InfoKey::GenericIf_::~GenericIf_() = default;

Ptr<GenericIf> InfoKey::GenericIf_::GenericIf_Is(InfoKey const& key,
                                                 bool isConst) {
  auto g = Ptr<GenericIf_>::adopt(new GenericIf_(key, isConst));
  g->hasNotificationActiveIs(true);
  return g;
}

Ptr<GenericIf> InfoKey::GenericIf_::genericIfListConstructor(
    Ptr<GenericIf const> const& args) {
  // Tested before readArgs, which raises TypeException for a missing argument and so would refuse
  // the empty list.
  if (List_::elementsOf(args.ptr()).empty()) return GenericIf_Is({}, false);
  generic::ArgList const list =
      generic::readArgs(args.ptr(), schema::kInfoKeyType.ctorParams, kArgTypes,
                        Kiv::String8("InfoKey"));
  // The addresses in list.at point into the elements that list.queue holds, so list has to live
  // until the key is built.
  return GenericIf_Is(InfoKey(*static_cast<Kiv::String8 const*>(list.at[0]),
                              *static_cast<U32 const*>(list.at[1])),
                      false);
}

Kiv::KivType* InfoKey::GenericIf_::type() const { return InfoKey::_fwkType(); }

void const* InfoKey::GenericIf_::voidPtrIs(
    Ptr<Kiv::KivType const> const& t) const {
  // Compares type objects by identity. The returned address is that of the member itself, so it is
  // valid only as long as this interface, and a later valIs shows through it.
  if (t.ptr() != InfoKey::_fwkType()) throwTypeException("InfoKey");
  return &value_;
}

Kiv::String8 InfoKey::GenericIf_::strRep() const {
  return valueToStrep(value_);
}

Kiv::AttributeId InfoKey::GenericIf_::attributeId(Kiv::String8 name) const {
  if (Kiv::KivAttr const* a = type()->type_Attr()->attr(Kiv::Name(name)))
    return a->id();
  return GenericIf::attributeId(std::move(name));
}

Ptr<GenericIf> InfoKey::GenericIf_::attributeOp(AttributeOp const& op,
                                                Ptr<GenericIf const> const& key,
                                                Ptr<GenericIf> const& value) {
  // Comes before the attribute is looked at, so on a const interface a write to filename raises
  // the const exception, not the unsupported-operation one.
  if (op.isModifying() && isConst())
    throwConstException("attempting to modify a const instance");
  Kiv::AttributeId const id = op.attributeId();
  switch (id) {
    case Attr::filename:
    case Attr::generation: {
      Kiv::String8 const name = attrName(id);
      // The key is checked before the operation: a write with a key reports the bad index.
      if (key) throwBadIndexAttrException(name.c_str());
      if (op.opId() != AttributeOp::kRead)
        throwOpNotSupportedException(name.c_str(), op.opId(), false);
      if (id == Attr::filename) {
        Kiv::String8 const f = value_.filename();
        return Kiv::Builtin<Kiv::String8>::_fwkType()->genericIf(
            static_cast<void const*>(&f), isConst());
      }
      // The address is passed untyped, so the local's type must match the Builtin whose type
      // object receives it.
      U32 const g = value_.generation();
      return Kiv::Builtin<unsigned int>::_fwkType()->genericIf(
          static_cast<void const*>(&g), isConst());
    }
    case Attr::hash: {
      Kiv::String8 const name = attrName(id);
      if (op.opId() != AttributeOp::kRead)
        throwOpNotSupportedException(name.c_str(), op.opId(), false);
      // The key is the (empty) argument list of the computed attribute.
      if (!List_::elementsOf(key.ptr()).empty())
        throwUnknownArgException(name.c_str());
      U32 const h = value_.hash();
      return Kiv::Builtin<unsigned int>::_fwkType()->genericIf(
          static_cast<void const*>(&h), isConst());
    }
    case 0:
      // Other operations on attribute 0 leave the switch and go to the base class, as unlisted ids
      // do.
      if (op.isComparison()) return kivComparison(op.opId(), value_, key);
      break;
  }
  return GenericIf::attributeOp(op, key, value);
}

Ptr<GenericIf> InfoKey::GenericIf_::clone() {
  return GenericIf_Is(value_, isConst());
}

}  // namespace Extension
