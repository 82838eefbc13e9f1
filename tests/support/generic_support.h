// Helpers shared by the generic-interface tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ExtensionMgr/ExtensionMgr.h"
#include "ExtensionMgr/generic/Generic.h"
#include "Kiv/Activity.h"
#include "Kiv/GenericIf.h"

namespace generic_test {

using Extension::Info;
using Extension::InfoKey;
using Extension::Status;
using Kiv::AttributeId;
using Kiv::GenericIf;
using Kiv::Ptr;
using Op = GenericIf::AttributeOp;

// The type object of a value type.
using Extension::generic::typeOf;

// A generic interface over a value, made by its type object.
template <class T>
Ptr<GenericIf> gi(T const& v, bool isConst = false) {
  if constexpr (std::is_enum_v<T>) {
    // An enum goes through a U32 so that the pointer handed over points at a U32, the same form in
    // which val() reads an enum back. T must convert to U32 implicitly, which a scoped enum does
    // not.
    Kiv::U32 const raw = v;
    return typeOf<T>()->genericIf(static_cast<void const*>(&raw), isConst);
  } else {
    return typeOf<T>()->genericIf(static_cast<void const*>(&v), isConst);
  }
}
// A string literal picks this overload over the template, which would otherwise deduce a char
// array as T.
inline Ptr<GenericIf> gi(char const* s, bool isConst = false) {
  return gi(Kiv::String8(s), isConst);
}
inline Ptr<GenericIf> name(char const* s) { return gi(Kiv::Name(s)); }
inline Ptr<GenericIf> u32(Kiv::U32 v) { return gi(v); }

inline Ptr<GenericIf> list(std::vector<Ptr<GenericIf>> elements) {
  return GenericIf::List_::List_Is(GenericIf::List(std::move(elements)));
}

// The value an interface holds.
template <class T>
T val(Ptr<GenericIf const> const& g) {
  // p is dereferenced unchecked, so g must be non-null and T a type for which it yields a pointer.
  void const* p = g->voidPtrIs(typeOf<T>());
  if constexpr (std::is_enum_v<T>)
    return static_cast<T>(*static_cast<Kiv::U32 const*>(p));
  else
    return *static_cast<T const*>(p);
}

inline Ptr<GenericIf> op(Ptr<GenericIf> const& g, AttributeId id, int opId,
                         Ptr<GenericIf const> const& key = nullptr,
                         Ptr<GenericIf> const& value = nullptr) {
  return g->attributeOp(Op(id, opId), key, value);
}

// A null interface gives a printable text, so an event with a null key 7 reads "7[<null>]".
inline std::string text(Ptr<GenericIf const> const& g) {
  return g ? g->strRep().stdString() : std::string("<null>");
}

// Runs f, which must raise E with exactly `message`.
template <class E, class F>
void expectRaise(F&& f, std::string const& message) {
  try {
    f();
    ADD_FAILURE() << "nothing raised; expected: " << message;
  } catch (E const& e) {
    // A type derived from E is accepted too. The handler for E has to come first, since the one
    // below would also catch an E derived from Kiv::Exception.
    EXPECT_EQ(e.message().stdString(), message);
  } catch (Kiv::Exception const& e) {
    ADD_FAILURE() << "another exception: " << e.message().c_str();
  }
}

// Records events as "id" or "id[key]".
class Recorder : public GenericIf::Subscriber {
 public:
  void onAttribute(GenericIf&, AttributeId id) override {
    events.push_back(std::to_string(id));
  }
  void onAttribute(GenericIf&, AttributeId id,
                   Ptr<GenericIf const> const& key) override {
    events.push_back(std::to_string(id) + "[" + text(key) + "]");
    // Only keyed events add an entry, so indexes here match those of events only while every event
    // is keyed. A null key counts as false.
    keysConst.push_back(key && key->isConst());
  }
  // Empties events for the next step of a test, but keysConst keeps growing.
  std::vector<std::string> take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  std::vector<bool> keysConst;
};

inline Ptr<Recorder> subscribe(Ptr<GenericIf> const& g) {
  auto r = Kiv::make<Recorder>();
  g->subscriberIs(r);
  return r;
}

using Events = std::vector<std::string>;

}  // namespace generic_test
