// The digest nodes of the five entity types (Kiv/Digest.h): one observer
// per entity of a tree with digests on, generated from the schema's
// attribute tables like the stream adapters. Each keeps one term per
// attribute the log carries (the adapters' Outputs table is its layout), so a
// change replaces one term, and per collection a map from key to member so
// that a member that leaves takes its contribution with it. The owner's
// resends go through the adapters' flow-outs: dirty bits for attributes, a
// dirty key for a member (its announcement and whole state, or its
// deletion).
#include "Kiv/Digest.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ExtensionMgr/attrlog/PeerChange.h"
#include "ExtensionMgr/attrlog/Tables.h"
#include "Kiv/Demuxer.h"

namespace Extension::attrlog {
namespace {

namespace D = Kiv::Digest;
using Kiv::U64;

// ---- Values and keys: numbers as numbers, strings as their bytes

// Numbers enter their term as they are (scalarTerm mixes them).
U64 valueHash(bool v) { return v ? 1 : 0; }
template <class V>
requires(std::is_integral_v<V> || std::is_enum_v<V>) U64 valueHash(V v) {
  return static_cast<U64>(v);
}
U64 valueHash(Kiv::String8 const& s) { return D::hashString(s.view()); }

U64 hashKey(U32 k) { return D::hashU64(k); }
U64 hashKey(Kiv::Name const& n) { return D::hashString(n.view()); }
U64 hashKey(InfoKey const& k) {
  return D::mix(D::hashString(k.filename().view()), D::hashU64(k.generation()));
}

template <class E>
U64 typeHash() {
  static U64 const h = D::hashString(typeDesc<E>().qualifiedName);
  return h;
}

// Key hash and constant identity (type, key, constructor arguments).
struct Identity {
  U64 typeKey;
  U64 keyHash;
};
Identity identityOf(InstallationConfig const& e) {
  U64 const k = hashKey(e.index());
  return {D::mix(typeHash<InstallationConfig>(),
                 D::mix(k, D::hashString(e.filename().view()))),
          k};
}
Identity identityOf(Info const& e) {
  U64 const k = hashKey(e.key());
  return {D::mix(typeHash<Info>(), k), k};
}
template <class E>
Identity identityOf(E const& e) {
  U64 const k = hashKey(e.name());
  return {D::mix(typeHash<E>(), k), k};
}

// Calls f(x) with e as the module type it is; false for any other type.
template <class Ent, class F>
bool visit(Ent& e, F&& f) {
  using Kiv::Entity;
  auto as = [&]<class T>() {
    using Q = std::conditional_t<std::is_const_v<Ent>, T const, T>;
    if (auto* x = dynamic_cast<Q*>(&e)) {
      f(*x);
      return true;
    }
    return false;
  };
  return as.template operator()<Config>() || as.template operator()<Status>() ||
         as.template operator()<Info>() || as.template operator()<Rpm>() ||
         as.template operator()<InstallationConfig>();
}

// Where the entity a reference names stands: its keys up to its root, so
// that the same entity on either end gives the same locator.
U64 locator(Kiv::Entity const* e) {
  U64 h = D::kP2;
  while (e) {
    bool known = visit(*e, [&](auto const& x) {
      Identity const id = identityOf(x);
      h = D::mix(h, id.typeKey);
    });
    if (!known) break;
    e = e->parent();
  }
  return h;
}

// ---- Layout and value rows, from the adapters' Outputs table

template <class E>
constexpr U32 kSlots = std::size(Outputs<E>::attrs);
template <class E>
constexpr U32 collCount() {
  U32 n = 0;
  for (auto const& a : Outputs<E>::attrs) n += isCollection(a.kind);
  return n;
}
template <class E>
constexpr auto makeLayout() {
  std::array<D::Slot, kSlots<E>> l{};
  Kiv::U8 coll = 0;
  for (U32 i = 0; i < kSlots<E>; ++i) {
    Kind const k = Outputs<E>::attrs[i].kind;
    l[i] = {Outputs<E>::attrs[i].id,
            k == Kind::collection  ? D::SlotKind::owning
            : k == Kind::reference ? D::SlotKind::reference
                                   : D::SlotKind::scalar,
            static_cast<Kiv::U8>(isCollection(k) ? coll++ : 0)};
  }
  return l;
}
template <class E>
constexpr auto kLayout = makeLayout<E>();

template <class E>
struct ValueRow {
  AttributeId id;
  U64 (*hash)(E const&);  // null for a collection
};
template <class E>
struct ValueRows;

// ---- The collections' member maps

template <class K>
struct KeyHasher {
  std::size_t operator()(K const& k) const {
    return static_cast<std::size_t>(hashKey(k));
  }
};

struct Tracked {
  Ptr<Kiv::PtrInterface> hold;  // an owned member's node
  D::Node* node;                // or a reference's package's
  Kiv::Entity* entity;
  U32 index;  // a reference's place among the node's members
};
// One per collection (two may share a key type).
template <class C>
struct TrackMap {
  std::unordered_map<typename C::Key, Tracked, KeyHasher<typename C::Key>> map;
};

template <class T>
struct TracksOf;
template <class... C>
struct TracksOf<std::tuple<C...>> {
  using type = std::tuple<TrackMap<C>...>;
};

template <class E>
class NodeOf;

template <class E>
struct NodeStorage {
  std::array<U64, kSlots<E>> terms{};
  std::array<U64, collCount<E>() ? collCount<E>() : 1> sums{};
};

template <class M>
Ptr<NodeOf<M>> nodeNew(M& m) {
  return Ptr<NodeOf<M>>::adopt(new NodeOf<M>(m));
}

template <class E>
class NodeBase;
template <class E>
NodeBase<E>* findNode(E const& e);

// What every type's node does; NodeOf<E> adds the callbacks.
template <class E>
class NodeBase : private NodeStorage<E>, public E::Notifiee, public D::Node {
 public:
  using Tracks = typename TracksOf<typename Colls<E>::type>::type;

  explicit NodeBase(E& e)
      : D::Node(kLayout<E>, this->terms.data(), this->sums.data()) {
    this->isRegisteredNotifieeIs(true);
    this->notifierIs(Ptr<E>(&e));
    // Like the adapters' observers: the entity's lifetime is its owners'.
    this->isWeakReferenceIs(true);
    Identity const id = identityOf(e);
    identityIs(id.typeKey, id.keyHash);
    for (U32 i = 0; i < kSlots<E>; ++i)
      if (auto h = ValueRows<E>::rows[i].hash)
        termIs(i, D::scalarTerm(ValueRows<E>::rows[i].id, h(e)));
    forEachColl<E>([&]<class C>() {
      for (auto it = C::iter(e); it; ++it)
        track<C>(it->fwkKey(), Ptr<typename C::Member>(C::member(it.ptr())));
    });
  }
  ~NodeBase() override { kivRetire(); }

  // Off the tree and off the entity, with every member below: a node that
  // something still holds (a repair in progress) then changes nothing.
  void kivRetire() {
    retiring_ = true;
    detach();
    // The entity's locator changes as it leaves: references to it follow.
    auto referrers = std::move(referrers_);
    referrers_.clear();
    for (auto& r : referrers) r.second();
    forEachColl<E>([&]<class C>() {
      auto& map = std::get<TrackMap<C>>(tracks_).map;
      for (auto& [k, t] : map)
        if constexpr (C::kOwning)
          static_cast<NodeBase<typename C::Member>*>(t.node)->kivRetire();
        else
          unrefer<C>(t);
      map.clear();
    });
    this->membersClear();
    if (this->notifier()) this->notifierIs(nullptr);
  }
  bool retiring() const { return retiring_; }

  // Reference nodes whose contribution names this node's entity, each with
  // what recomputes it.
  void referrerIs(D::Node* r, std::function<void()> refresh) {
    referrers_.emplace_back(r, std::move(refresh));
  }
  void referrerDel(D::Node* r) {
    auto it = std::find_if(referrers_.begin(), referrers_.end(),
                           [r](auto const& x) { return x.first == r; });
    if (it != referrers_.end()) referrers_.erase(it);
  }
  // After a tree is built: references whose package's node came later.
  void kivLinkReferences() {
    forEachColl<E>([&]<class C>() {
      for (auto& [k, t] : std::get<TrackMap<C>>(tracks_).map)
        if constexpr (C::kOwning)
          static_cast<NodeBase<typename C::Member>*>(t.node)
              ->kivLinkReferences();
        else if (!t.node)
          refer<C>(k, t, *static_cast<typename C::Member*>(t.entity));
    });
  }

  E* typed() const { return this->notifier(); }
  Kiv::Entity* entity() const override { return typed(); }
  Kiv::PtrInterface* object() override { return this; }
  void kivAttach(D::Node* p, U32 slot) { attachTo(p, slot, typed()); }

  U32 resendAttrs(Kiv::StreamAdapter& s,
                  std::span<AttributeId const> ids) override {
    auto* sa = dynamic_cast<SaOf<E>*>(&s);
    Ptr<FlowOutOf<E>> fo =
        sa ? flowOutFor(*sa, Kiv::FwkAttr::isNondestructing) : nullptr;
    if (!fo) return 0;
    U32 n = 0;
    for (AttributeId a : ids)
      if (bitOf<E>(a) < kSlots<E> &&
          !isCollection(Outputs<E>::attrs[bitOf<E>(a)].kind)) {
        fo->kivDirtyBitSet0().attrIs(a, true);
        ++n;
      }
    return n;
  }

  bool resendMember(Kiv::StreamAdapter& s, U32 slot, Kiv::Entity* m,
                    U64 h) override {
    auto* sa = dynamic_cast<SaOf<E>*>(&s);
    E* e = typed();
    if (!sa || !e) return false;
    bool done = false;
    forEachColl<E>([&]<class C>() {
      if (done || bitOf<E>(C::kId) != slot) return;
      std::optional<typename C::Key> key;
      if (!m) m = entityUnder(slot, h);
      if (auto* x = dynamic_cast<typename C::Member*>(m)) key = x->fwkKey();
      if (!key) return;
      Ptr<FlowOutOf<E>> fo = flowOutFor(*sa, C::kId);
      if (!fo) return;
      dirtyIs(C::dirty(*fo), *key, true);
      done = true;
    });
    return done;
  }

  bool pruneMember(Kiv::StreamAdapter* s, U32 slot, U64 h) override {
    E* e = typed();
    if (!e) return false;
    Ptr<E> hold(e);
    bool done = false;
    forEachColl<E>([&]<class C>() {
      if (done || bitOf<E>(C::kId) != slot) return;
      std::optional<typename C::Key> key;
      if (auto* x = dynamic_cast<typename C::Member*>(entityUnder(slot, h)))
        key = x->fwkKey();
      if (!key) return;
      // Applied as the peer's deletion would be: nothing is written back.
      PeerChange applying(s);
      done = C::del(*e, *key) != nullptr;
    });
    return done;
  }

 protected:
  // The member (or the entity a reference names) under key hash h.
  Kiv::Entity* entityUnder(U32 slot, U64 h) const {
    for (D::MemberView const& m : members(slot))
      if (m.keyHash == h) return m.entity;
    return nullptr;
  }

  template <U32 kSlot>
  void scalarIs() {
    static_assert(kSlot < kSlots<E>);
    if (E* e = typed())
      termIs(kSlot, D::scalarTerm(ValueRows<E>::rows[kSlot].id,
                                  ValueRows<E>::rows[kSlot].hash(*e)));
  }

  // Member `key` of collection C was added, changed or removed.
  template <class C>
  void memberIs(typename C::Key const& key) {
    E* e = typed();
    if (!e) return;
    track<C>(key, C::find(*e, key));
  }

 private:
  template <class C>
  void track(typename C::Key const& key, Ptr<typename C::Member> const& m) {
    using Member = typename C::Member;
    U32 const slot = bitOf<E>(C::kId);
    auto& map = std::get<TrackMap<C>>(tracks_).map;
    auto it = map.find(key);
    if constexpr (C::kOwning) {
      if (it != map.end()) {
        if (m && it->second.entity == m.ptr()) return;
        static_cast<NodeBase<Member>*>(it->second.node)->kivRetire();
        map.erase(it);
      }
      if (!m) return;
      Ptr<NodeOf<Member>> n = nodeNew(*m);
      n->kivAttach(this, slot);
      map.emplace(
          key, Tracked{Ptr<Kiv::PtrInterface>(n.ptr()), n.ptr(), m.ptr(), 0});
    } else {
      if (it != map.end()) unrefer<C>(it->second);
      if (!m) {
        if (it == map.end()) return;
        U32 const index = it->second.index;
        map.erase(it);
        this->memberRemove(slot, index);
        return;
      }
      U64 const h = hashKey(key);
      U64 const c = D::memberContribution(h, locator(m.ptr()));
      if (it == map.end()) {
        // The map's entries stay put, so the index can live in one.
        Tracked& t = map.emplace(key, Tracked{nullptr, nullptr, m.ptr(), 0})
                         .first->second;
        this->memberAdd(slot, D::MemberView{h, D::bucketHash(h), c, nullptr,
                                            m.ptr(), &t.index});
        refer<C>(key, t, *m);
        return;
      }
      it->second.entity = m.ptr();
      this->memberContributionIs(slot, it->second.index, c);
      refer<C>(key, it->second, *m);
    }
  }

  // A reference's node is its package's (t.node), which tells this one
  // when the package leaves its place; none for a package off the tree.
  template <class C>
  void refer(typename C::Key const& key, Tracked& t, typename C::Member& m) {
    NodeBase<typename C::Member>* n = findNode(m);
    if (!n || n->retiring()) return;
    n->referrerIs(this, [this, key] { targetLeft<C>(key); });
    t.node = n;
  }
  template <class C>
  void unrefer(Tracked& t) {
    if (t.node)
      static_cast<NodeBase<typename C::Member>*>(t.node)->referrerDel(this);
    t.node = nullptr;
  }
  template <class C>
  void targetLeft(typename C::Key const& key) {
    auto& map = std::get<TrackMap<C>>(tracks_).map;
    auto it = map.find(key);
    if (it == map.end()) return;
    it->second.node = nullptr;
    if (!retiring_) memberIs<C>(key);
  }

  // The adapter's flow-out, or a new one that has nothing dirty yet and
  // whose walk starts at attribute `from`.
  static Ptr<FlowOutOf<E>> flowOutFor(SaOf<E>& sa, AttributeId from) {
    if (Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa)) return fo;
    auto* d = sa.streamDemuxer();
    if (!d) return {};
    d->createFlowOut(Ptr<Kiv::StreamAdapter>(&sa), Kiv::ConnectDesc(), false,
                     0x7FFFFFFF);
    Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa);
    if (fo) fo->attrIdIs(from);
    return fo;
  }

  Tracks tracks_;
  std::vector<std::pair<D::Node*, std::function<void()>>> referrers_;
  bool retiring_ = false;
};

// ---- The callbacks, from the schema's attribute tables

#define EXTMGR_DG_ON(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_DG_ON, n, id, t, r)
#define EXTMGR_DG_ON_scalar(n, id, t)        \
  void EXTMGR_AL_NAME(on, n, )() override {  \
    this->template scalarIs<bitOf<T>(id)>(); \
  }
#define EXTMGR_DG_ON_string(n, id, t) EXTMGR_DG_ON_scalar(n, id, t)
#define EXTMGR_DG_ON_coll(n, id, t)                             \
  void EXTMGR_AL_NAME(on, n, )(KeyArg<t> k) override {          \
    this->template memberIs<Coll<T, id>>(MemberKey<t>::Key(k)); \
  }
#define EXTMGR_DG_ON_ref(n, id, t) EXTMGR_DG_ON_coll(n, id, t)
#define EXTMGR_DG_ON_none(n, id, t)

#define EXTMGR_DG_ROW(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_DG_ROW, n, id, t, r)
#define EXTMGR_DG_ROW_scalar(n, id, t) \
  ValueRow<T>{id, [](T const& e) { return valueHash(e.n()); }},
#define EXTMGR_DG_ROW_string(n, id, t) EXTMGR_DG_ROW_scalar(n, id, t)
#define EXTMGR_DG_ROW_coll(n, id, t) ValueRow<T>{id, nullptr},
#define EXTMGR_DG_ROW_ref(n, id, t) EXTMGR_DG_ROW_coll(n, id, t)
#define EXTMGR_DG_ROW_none(n, id, t)

#define EXTMGR_DG_TYPE(X)                        \
  template <>                                    \
  struct ValueRows<X> {                          \
    using T = X;                                 \
    static constexpr ValueRow<X> rows[] = {      \
        EXTMGR_AL_ATTRS_##X(EXTMGR_DG_ROW)};     \
    static_assert(std::size(rows) == kSlots<X>); \
  };                                             \
  template <>                                    \
  class NodeOf<X> final : public NodeBase<X> {   \
   public:                                       \
    using T = X;                                 \
    using NodeBase<X>::NodeBase;                 \
    EXTMGR_AL_ATTRS_##X(EXTMGR_DG_ON)            \
  };

// Members before their owners.
EXTMGR_DG_TYPE(InstallationConfig)
EXTMGR_DG_TYPE(Rpm)
EXTMGR_DG_TYPE(Info)
EXTMGR_DG_TYPE(Config)
EXTMGR_DG_TYPE(Status)

// ---- The binding

template <class E>
NodeBase<E>* findNode(E const& e) {
  for (Kiv::Entity::NotifieeConst const* n = e.kivNotifiees().head(); n;
       n = n->kivNext())
    if (auto const* d = dynamic_cast<NodeBase<E> const*>(n))
      return const_cast<NodeBase<E>*>(d);
  return nullptr;
}

D::Node* nodeOfEntity(Kiv::Entity const& e) {
  D::Node* r = nullptr;
  visit(e, [&](auto const& x) { r = findNode(x); });
  return r;
}

Ptr<Kiv::PtrInterface> treeOf(Kiv::Entity& e) {
  Ptr<Kiv::PtrInterface> r;
  visit(e, [&](auto& x) {
    if (auto* n = findNode(x)) {
      r = Ptr<Kiv::PtrInterface>(n->object());
      return;
    }
    auto n = nodeNew(x);
    n->kivLinkReferences();
    r = Ptr<Kiv::PtrInterface>(n.ptr());
  });
  return r;
}

constexpr D::Binding kBinding{&nodeOfEntity, &treeOf};

struct Registration {
  Registration() { D::bindingIs(&kBinding); }
} const registration;

}  // namespace
}  // namespace Extension::attrlog
