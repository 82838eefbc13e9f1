// The bindings of the five entity types, built from the schema's attribute
// tables (EXTMGR_X_ATTRS), and the members of their interfaces.
//
// Each table row becomes one accessor lambda that reaches the attribute by
// its generated names (`force()`, `forceIs`, `installation_`,
// `installationDel`, `installationKivSlot`); the templates below pick what
// the row's role needs from it, so no per-attribute code is written by hand.
// The lambdas are written inside members of X::GenericIf_, which may reach
// X's private collections.
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ExtensionMgr/generic/Generic.h"

namespace Extension::generic {

namespace {

using Kiv::GenericIf;
using Kiv::KivType;
using Kiv::Ptr;
using schema::Role;
using schema::ValueType;

// ---- C++ value types

// Enumerations cross as 32-bit values.
template <class T>
Ptr<GenericIf> valueGi(T const& v, bool isConst) {
  // An enumeration is widened into a local U32 because valueAt reads enumerations back through a
  // U32 pointer; the address of v itself would expose the enumeration's own storage size. The
  // implicit conversion compiles for unscoped enumerations and not for scoped ones.
  if constexpr (std::is_enum_v<T>) {
    U32 const raw = v;
    return typeOf<T>()->genericIf(static_cast<void const*>(&raw), isConst);
  } else {
    return typeOf<T>()->genericIf(static_cast<void const*>(&v), isConst);
  }
}

// The inverse of valueGi, returning a copy. The pointer is cast unchecked, so it must stand on a
// U32 when T is an enumeration and on a T otherwise.
template <class T>
T valueAt(void const* p) {
  if constexpr (std::is_enum_v<T>)
    return static_cast<T>(*static_cast<U32 const*>(p));
  else
    return *static_cast<T const*>(p);
}

// The same T picks the type asked of voidPtrIs and the cast made in valueAt; that pairing is what
// makes the untyped pointer readable.
template <class T>
T argValue(GenericIf const& g) {
  return valueAt<T>(g.voidPtrIs(typeOf<T>()));
}

// ---- Accessor lambdas: L{}(kAccess<A>, object, args...) reaches one part
// of one attribute.

enum class Access { get, set, del, map, slot, setFn };
// The part wanted is passed as a type, not as a run-time value. The accessor lambda tests it with
// if constexpr, so the branches not chosen are never instantiated and an attribute without, say, a
// Del member still compiles.
template <Access A>
inline constexpr std::integral_constant<Access, A> kAccess{};

// Turns a function's parameter list into a tuple of plain values. References and const are
// stripped so that the tuple owns its copies: parameters (String8 const&, U32) give tuple<String8,
// U32>.
template <class Fn>
struct FnArgs;
// Matches the create-or-get members whose address the lambda returns for Access::setFn.
template <class R, class X, class... A>
struct FnArgs<R (X::*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
// Matches the free factory functions handed to listConstruct.
template <class R, class... A>
struct FnArgs<R (*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

// Stores the typeOf functions themselves, not their results, so the array can be a compile-time
// constant while each KivType is asked for at run time.
template <class Tuple, std::size_t... I>
constexpr auto argTypes(std::index_sequence<I...>) {
  return std::array<KivType* (*)(), sizeof...(I)>{
      &typeOf<std::tuple_element_t<I, Tuple>>...};
}

template <class Tuple, std::size_t... I>
Tuple argValues(void const* const* at, std::index_sequence<I...>) {
  return Tuple(valueAt<std::tuple_element_t<I, Tuple>>(at[I])...);
}

// ---- Scalars

template <class E, class L>
using ScalarType = std::remove_cvref_t<decltype(
    L{}(kAccess<Access::get>, std::declval<E const&>()))>;

// The downcast is unchecked; it holds because a type's Binding pairs its rows with entities of
// that same type.
template <class E, class L>
Ptr<GenericIf> readScalar(Kiv::Entity const& e, bool isConst) {
  return valueGi(L{}(kAccess<Access::get>, static_cast<E const&>(e)), isConst);
}

// The incoming value is read as the type the getter returns, so getter and setter must agree on
// one value type.
template <class E, class L>
void writeScalar(Kiv::Entity& e, GenericIf const& v) {
  L{}(kAccess<Access::set>, static_cast<E&>(e), argValue<ScalarType<E, L>>(v));
}

// ---- Collections

template <class M>
struct MapTraits;
// The primary template has no definition, so a collection kept in any other kind of map fails to
// compile until a specialization gives its Key and Value.
template <class T, class K, class V>
struct MapTraits<Kiv::HashMap<T, K, V>> {
  using Key = K;
  using Value = V;
};
template <class T, class K, class V>
struct MapTraits<Kiv::RbTreeMap<T, K, V>> {
  using Key = K;
  using Value = V;
};

// What an iterator or a lookup stands on, as the collection's value: a
// reference element gives the entity it refers to.
Kiv::PtrInterface* memberOf(Kiv::Entity* e) { return e; }
// A null element stays null, so a lookup that misses reports no member instead of calling through
// a null reference element.
Kiv::PtrInterface* memberOf(Info::KivInstalledRpm* r) {
  return r ? r->rpm() : nullptr;
}

// Operations of one collection attribute behind untyped pointers. ops() puts these static
// functions into the table that EntityGenericIf calls. The casts back to E, K, N and Handle are
// unchecked, so an entity, key, adapter or iterator handle must come from the same row it is given
// to.
template <class E, Role R, schema::CollectionDesc const* C, class L>
struct Collection {
  using Map = std::remove_cvref_t<decltype(
      L{}(kAccess<Access::map>, std::declval<E const&>()))>;
  using K = typename MapTraits<Map>::Key;
  using V = typename MapTraits<Map>::Value;
  using It = typename Map::IteratorConst;
  using N = typename E::NotifieeConst;
  static constexpr bool kOwning = R == Role::owningCollection;
  // An owning add takes the create-or-get operation's parameters.
  using AddArgs = typename FnArgs<decltype(
      L{}(kAccess<Access::setFn>, std::declval<E&>()))>::Args;
  // A referencing collection gets 0 because its add takes one existing member, handled apart in
  // add(). An owning one whose create operation takes two parameters gets 2, and kArgTypes then
  // has two entries.
  static constexpr std::size_t kArgs = kOwning ? std::tuple_size_v<AddArgs> : 0;
  static_assert(kArgs == (kOwning ? C->factoryParams.size() : 0),
                "the create-or-get operation's parameters are not the "
                "schema's factory parameters");
  // Keys and elements travel as untyped pointers, so a mismatch between the map and the schema has
  // to be caught here, at compile time.
  static_assert(valueTypeOf<K>() == C->key);
  static_assert(valueTypeOf<V>() == C->element);
  static constexpr auto kArgTypes =
      argTypes<AddArgs>(std::make_index_sequence<kArgs>{});

  // An iterator handle holds its entity: the interface that made it may be
  // moved to another entity (notifierIs) while the handle lives, and the
  // iterator reads the entity's map.
  struct Handle {
    // Declared before the iterator and therefore destroyed after it, so the entity and its map
    // outlive the iterator.
    Ptr<Kiv::Entity const> owner;
    It it;
  };

  static Map const& map(Kiv::Entity const& e) {
    return L{}(kAccess<Access::map>, static_cast<E const&>(e));
  }
  // The key must have been obtained through keyType(), which is typeOf<K>.
  static K const& key(void const* k) { return *static_cast<K const*>(k); }
  static It& iter(void* h) { return static_cast<Handle*>(h)->it; }
  static It const& iter(void const* h) {
    return static_cast<Handle const*>(h)->it;
  }
  // Returns a reference into the adapter, so that slotKeyIs and slotCount work on the adapter's
  // own slot and not on a copy.
  static auto& slot(Kiv::Entity::NotifieeConst& n) {
    return L{}(kAccess<Access::slot>, static_cast<N&>(n));
  }

  static Kiv::PtrInterface* find(Kiv::Entity const& e, void const* k) {
    return memberOf(map(e).find(key(k)));
  }
  static U32 count(Kiv::Entity const& e) { return map(e).count(); }
  static U32 version(Kiv::Entity const& e) { return map(e).version(); }
  // For an owning collection, at holds kArgs pointers in the order of the operation's parameters
  // and the result is what that operation returns. For a referencing one, at holds a single member
  // pointer and the result is empty.
  static Ptr<Kiv::PtrInterface> add(Kiv::Entity& e, void const* const* at) {
    if constexpr (kOwning) {
      return std::apply(
          [&e](auto const&... a) -> Ptr<Kiv::PtrInterface> {
            return L{}(kAccess<Access::set>, static_cast<E&>(e), a...);
          },
          argValues<AddArgs>(at, std::make_index_sequence<kArgs>{}));
    } else {
      // Arguments arrive as const pointers but the setter takes a mutable Ptr, hence the cast. A
      // null at[0] is passed on as an empty Ptr.
      auto* member = const_cast<V*>(static_cast<V const*>(at[0]));
      L{}(kAccess<Access::set>, static_cast<E&>(e), Ptr<V>(member));
      return {};
    }
  }
  static Ptr<Kiv::PtrInterface> del(Kiv::Entity& e, void const* k) {
    return L{}(kAccess<Access::del>, static_cast<E&>(e), key(k));
  }

  static void* iterFirst(Kiv::Entity const& e) {
    // Each handle made here, in iterAt or in iterClone is a separate heap allocation; the caller
    // owns it and must give it back to iterDel.
    return new Handle{Ptr<Kiv::Entity const>(&e), map(e).iterator()};
  }
  // An absent key still yields a real handle, holding a default-constructed iterator. Callers
  // therefore learn of the miss from the iterator's member, not from a null handle.
  static void* iterAt(Kiv::Entity const& e, void const* k) {
    Map const& m = map(e);
    return new Handle{Ptr<Kiv::Entity const>(&e),
                      m.find(key(k)) ? m.iterator(key(k)) : It()};
  }
  static void iterInc(void* h) { ++iter(h); }
  // Copies the entity reference along with the iterator, so the clone keeps the entity alive by
  // itself and each of the two is advanced and deleted separately.
  static void* iterClone(void const* h) {
    return new Handle(*static_cast<Handle const*>(h));
  }
  static void iterDel(void* h) { delete static_cast<Handle*>(h); }
  static Kiv::PtrInterface* iterMember(void const* h) {
    return memberOf(iter(h).ptr());
  }
  // Keys are handed out const, whatever the interface.
  static Ptr<GenericIf> iterKey(void const* h) {
    // Past the end there is no element to take a key from, so the iterator is tested before it is
    // dereferenced.
    It const& it = iter(h);
    return it ? valueGi(it->fwkKey(), true) : nullptr;
  }

  // The adapter has one key slot per collection, so a second key overwrites the first.
  // EntityGenericIf::kivKeyedEvent relies on this being called after held notifications have gone
  // out.
  static void slotKeyIs(Kiv::Entity::NotifieeConst& n, void const* k) {
    slot(n).key = key(k);
  }
  // Hands out the address of the byte, because the interface both reads the count and resets it.
  static unsigned char* slotCount(Kiv::Entity::NotifieeConst& n) {
    return slot(n).countByte();
  }
  static Ptr<GenericIf> slotKey(Kiv::Entity::NotifieeConst const& n,
                                bool isConst) {
    // The cast serves slot(), which takes a mutable adapter; nothing is written through it.
    return valueGi(slot(const_cast<Kiv::Entity::NotifieeConst&>(n)).key,
                   isConst);
  }

  // Initialization is positional, so the order must follow the fields of CollectionOps. count and
  // version share a signature: swapping them would still compile and give wrong answers.
  static constexpr CollectionOps ops() {
    return {&typeOf<K>,
            C->keyAttr,
            kOwning,
            kOwning ? C->factoryParams : std::span<schema::Param const>{},
            std::span<KivType* (*const)()>(kArgTypes),
            &typeOf<V>,
            &find,
            &count,
            &version,
            &add,
            &del,
            &iterFirst,
            &iterAt,
            &iterInc,
            &iterClone,
            &iterDel,
            &iterMember,
            &iterKey,
            &slotKeyIs,
            &slotCount,
            &slotKey};
  }
};

// A variable rather than a temporary, so that AttrOps can keep a pointer to it for the life of the
// program.
template <class E, Role R, schema::CollectionDesc const* C, class L>
inline constexpr CollectionOps kCollectionOps = Collection<E, R, C, L>::ops();

// ---- One table row

template <class E, Role R, ValueType VT, schema::CollectionDesc const* C,
          class L>
AttrOps attrOps(schema::AttrDesc const* d, L) {
  // A row is turned into its operations by role alone. The lambda argument is unnamed because its
  // type is enough: it captures nothing and is default-constructed where needed. Framework rows
  // become empty entries, which EntityGenericIf::attr skips.
  if constexpr (R == Role::nondestructing || R == Role::hasAttrLogInterface ||
                R == Role::fwkKey) {
    // The framework's attributes: Kiv::GenericIfEntity serves them.
    return {};
  } else if constexpr (R != Role::owningCollection &&
                       R != Role::referencingCollection) {
    static_assert(valueTypeOf<ScalarType<E, L>>() == VT,
                  "the accessor's type is not the schema's value type");
    // Without a write function, a write reaches the end of the scalar branch in
    // EntityGenericIf::attributeOp and throws as an unsupported operation.
    if constexpr (R == Role::mutableScalar)
      return {d, &readScalar<E, L>, &writeScalar<E, L>, nullptr};
    else
      return {d, &readScalar<E, L>, nullptr, nullptr};
  } else {
    return {d, nullptr, nullptr, &kCollectionOps<E, R, C, L>};
  }
}

// Erases E and its adapter type behind plain functions. The casts in the lambdas are unchecked and
// rest on the adapter having been made by the first lambda of the same Binding. The attrs span is
// not copied, so its array must outlive the Binding.
template <class E>
Binding binding(schema::TypeDesc const& t, std::span<AttrOps const> attrs) {
  using A = typename E::GenericIf_::GenericIf_Adapter_;
  return {&t,
          &E::_fwkType,
          attrs,
          [](Kiv::Entity* e, EntityGenericIf* g) {
            return Ptr<Kiv::Entity::NotifieeConst>(
                A::GenericIf_Adapter_Is(Ptr<E>(static_cast<E*>(e)), g));
          },
          [](Kiv::Entity::NotifieeConst& a, EntityGenericIf* g) {
            static_cast<A&>(a).kivReactorAdapterIs(g);
          },
          [](Kiv::Entity::NotifieeConst& a, bool z) {
            static_cast<A&>(a).kivDoZombieReactors(z);
          },
          [](Kiv::Entity* e, bool isConst) {
            return entityGenericIf<E>(static_cast<E*>(e), isConst);
          }};
}

// Model attributes in ascending id order, as handleNotification delivers.
constexpr bool ascending(std::span<schema::AttrDesc const> attrs) {
  // Ids 5, 258, 260 pass: 5 is skipped, then each id exceeds the last. Ids 258, 260, 260 fail,
  // because a repeated id counts as out of order.
  Kiv::AttributeId last = 0;
  for (auto const& a : attrs) {
    if (a.id < 258) continue;
    if (a.id <= last) return false;
    last = a.id;
  }
  return true;
}

// Every attribute with a callback has one in the type's callback list.
constexpr std::size_t withCallback(std::span<schema::AttrDesc const> attrs) {
  // The three role tests exclude one another, so a row adds 1 or 0.
  std::size_t n = 0;
  for (auto const& a : attrs)
    n += a.role == Role::mutableScalar || a.role == Role::owningCollection ||
         a.role == Role::referencingCollection;
  return n;
}
// Each callback entry expands to +1, so a list of three entries turns "0 CALLBACKS(...)" into 0 +1
// +1 +1, which is 3.
#define EXTMGR_GENERIC_COUNT_SCALAR(callback, attr) +1
#define EXTMGR_GENERIC_COUNT_COLLECTION(callback, attr, K) +1
// Stops the build when an attribute is added to a table without its callback, or the reverse. It
// compares the number of callbacks, not their ids.
#define EXTMGR_GENERIC_CHECK(X, CALLBACKS)               \
  static_assert(ascending(schema::k##X##Attrs));         \
  static_assert(withCallback(schema::k##X##Attrs) ==     \
                0 CALLBACKS(EXTMGR_GENERIC_COUNT_SCALAR, \
                            EXTMGR_GENERIC_COUNT_COLLECTION));
EXTMGR_GENERIC_CHECK(InstallationConfig,
                     EXTMGR_GENERIC_CALLBACKS_INSTALLATIONCONFIG)
EXTMGR_GENERIC_CHECK(Config, EXTMGR_GENERIC_CALLBACKS_CONFIG)
EXTMGR_GENERIC_CHECK(Rpm, EXTMGR_GENERIC_CALLBACKS_RPM)
EXTMGR_GENERIC_CHECK(Info, EXTMGR_GENERIC_CALLBACKS_INFO)
EXTMGR_GENERIC_CHECK(Status, EXTMGR_GENERIC_CALLBACKS_STATUS)

// ---- List constructors: a free entity from the factory's arguments.

template <auto Factory>
Ptr<GenericIf> listConstruct(Ptr<GenericIf const> const& args,
                             schema::TypeDesc const& t) {
  using Args = typename FnArgs<decltype(Factory)>::Args;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  // Static so that the span readArgs takes refers to an array with static storage.
  static constexpr auto kTypes = argTypes<Args>(std::make_index_sequence<n>{});
  std::string_view const q = t.qualifiedName;
  // Keeps what follows the last "::", so "Extension::Config" gives "Config". The qualified name
  // must contain a "::" for the offset to be right.
  Kiv::String8 const owner(q.substr(q.rfind("::") + 2));
  // The names from ctorParams and the types from Factory are indexed together, so both must have
  // the same length. list has to stay in scope through the factory call, because argValues reads
  // through the pointers it carries.
  ArgList const list = readArgs(args.ptr(), t.ctorParams, kTypes, owner);
  auto entity = std::apply(
      Factory, argValues<Args>(list.at.data(), std::make_index_sequence<n>{}));
  // The new entity is handed out through a non-const interface, and the local Ptr holds it until
  // that interface has been made.
  return KivType::genericIf(entity.ptr(), false);
}

}  // namespace

}  // namespace Extension::generic

namespace Extension {

// The accessor of one attribute row, in the scope of X::GenericIf_.
#define EXTMGR_GENERIC_BIND(n, id, t, r, c)                      \
  generic::attrOps<E, schema::Role::r, schema::ValueType::t, c>( \
      schema::findAttr(kAttrs, id),                              \
      [](auto tag, auto& x, auto&&... a) -> decltype(auto) {     \
        (void)tag;                                               \
        (void)x;                                                 \
        constexpr auto k = decltype(tag)::value;                 \
        if constexpr (k == generic::Access::get)                 \
          return x.n();                                          \
        else if constexpr (k == generic::Access::set)            \
          return x.n##Is(a...);                                  \
        else if constexpr (k == generic::Access::del)            \
          return x.n##Del(a...);                                 \
        else if constexpr (k == generic::Access::map)            \
          return (x.n##_);                                       \
        else if constexpr (k == generic::Access::slot)           \
          return (x.n##KivSlot);                                 \
        else                                                     \
          return &std::remove_cvref_t<decltype(x)>::n##Is;       \
      }),

// kivBinding builds its tables on the first call and returns the same ones afterwards. attrs must
// precede b, which keeps a span over it. E and kAttrs must be declared before ATTRS expands, since
// EXTMGR_GENERIC_BIND refers to both by name.
#define EXTMGR_GENERIC_ENTITY_DEFS(X, ATTRS)                                  \
  X::GenericIf_::GenericIf_(Kiv::Ptr<X> const& entity, bool isConst)          \
      : EntityGenericIf(kivBinding(), entity, isConst) {}                     \
  X::GenericIf_::~GenericIf_() = default;                                     \
  X* X::GenericIf_::obj() { return static_cast<X*>(EntityGenericIf::obj()); } \
  X const* X::GenericIf_::obj() const {                                       \
    return static_cast<X const*>(EntityGenericIf::obj());                     \
  }                                                                           \
  generic::Binding const& X::GenericIf_::kivBinding() {                       \
    using E = X;                                                              \
    using namespace schema; /* the tables name their collections bare */      \
    constexpr std::span<schema::AttrDesc const> kAttrs = schema::k##X##Attrs; \
    static generic::AttrOps const attrs[] = {ATTRS(EXTMGR_GENERIC_BIND)};     \
    static generic::Binding const b =                                         \
        generic::binding<X>(schema::k##X##Type, attrs);                       \
    return b;                                                                 \
  }

// The type's name is pasted into the schema's names: InstallationConfig selects
// kInstallationConfigAttrs and kInstallationConfigType.
EXTMGR_GENERIC_ENTITY_DEFS(InstallationConfig, EXTMGR_INSTALLATIONCONFIG_ATTRS)
EXTMGR_GENERIC_ENTITY_DEFS(Config, EXTMGR_CONFIG_ATTRS)
EXTMGR_GENERIC_ENTITY_DEFS(Rpm, EXTMGR_RPM_ATTRS)
EXTMGR_GENERIC_ENTITY_DEFS(Info, EXTMGR_INFO_ATTRS)
EXTMGR_GENERIC_ENTITY_DEFS(Status, EXTMGR_STATUS_ATTRS)

Kiv::Ptr<Kiv::GenericIf> Config::GenericIf_::genericIfListConstructor(
    Kiv::Ptr<Kiv::GenericIf const> const& args) {
  // Argument types come from the factory's signature and argument names from the schema type, so a
  // change to one needs the same change to the other.
  return generic::listConstruct<&configFactory>(args, schema::kConfigType);
}
Kiv::Ptr<Kiv::GenericIf> Rpm::GenericIf_::genericIfListConstructor(
    Kiv::Ptr<Kiv::GenericIf const> const& args) {
  return generic::listConstruct<&rpmFactory>(args, schema::kRpmType);
}
Kiv::Ptr<Kiv::GenericIf> Info::GenericIf_::genericIfListConstructor(
    Kiv::Ptr<Kiv::GenericIf const> const& args) {
  return generic::listConstruct<&infoFactory>(args, schema::kInfoType);
}
Kiv::Ptr<Kiv::GenericIf> Status::GenericIf_::genericIfListConstructor(
    Kiv::Ptr<Kiv::GenericIf const> const& args) {
  return generic::listConstruct<&statusFactory>(args, schema::kStatusType);
}

}  // namespace Extension
