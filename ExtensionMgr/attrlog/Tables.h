// The per-type facts both sides of the stream adapters share: the type
// descriptors, constructor arguments and the collections with their keys,
// lookups and operations. Private to attrlog/.
#pragma once

#include <tuple>

#include "ExtensionMgr/attrlog/AttrLog.h"

// Specialises Tmpl<X>, for each of the five types X, with the rows that ROW
// makes of X's attribute table: the output's and the input's tables.
#define EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, X)                   \
  template <>                                                     \
  struct Tmpl<X> {                                                \
    using T = X;                                                  \
    using Sa = X::KivNboAttrLogSa;                                \
    static constexpr RowT<X> rows[] = {EXTMGR_AL_ATTRS_##X(ROW)}; \
  };
// Expand this inside the namespace that declares Tmpl, since each line is an explicit
// specialisation. A type left out here keeps Tmpl<X> incomplete, so rowOf or findRow for it fails
// to compile rather than finding an empty table.
#define EXTMGR_AL_ROW_TABLES(Tmpl, RowT, ROW)              \
  EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, InstallationConfig) \
  EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, Rpm)                \
  EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, Info)               \
  EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, Config)             \
  EXTMGR_AL_ROW_TABLE(Tmpl, RowT, ROW, Status)

namespace Extension {
namespace attrlog {

namespace F = Kiv::SaFlag;
using Kiv::EntityId;
using Kiv::Ptr;
using Kiv::NboAttrLog::MsgHeader;
using Out = Kiv::NboAttrLog::Out;
using In = Kiv::NboAttrLog::In;
using OutPtr = Ptr<Out>;
using Sab = Kiv::Entity::KivNboAttrLogSa;
using Kiv_BitSet = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

// E cannot be deduced through this alias, so a function taking SaOf<E>& has to be called with its
// type spelled out, as in flowOutOf<E>(sa).
template <class E>
using SaOf = typename E::KivNboAttrLogSa;
template <class E>
using FlowOutOf = typename E::KivNboAttrLogSa::FlowOut;

// ---- Per-type facts

template <class E>
schema::TypeDesc const& typeDesc();
// A full specialisation is not implicitly inline, so the keyword is what lets several sources
// include this header without duplicate definitions. The primary template has no body: a type
// without its own specialisation compiles and then fails to link.
template <>
inline schema::TypeDesc const& typeDesc<InstallationConfig>() {
  return schema::kInstallationConfigType;
}
template <>
inline schema::TypeDesc const& typeDesc<Config>() {
  return schema::kConfigType;
}
template <>
inline schema::TypeDesc const& typeDesc<Rpm>() {
  return schema::kRpmType;
}
template <>
inline schema::TypeDesc const& typeDesc<Info>() {
  return schema::kInfoType;
}
template <>
inline schema::TypeDesc const& typeDesc<Status>() {
  return schema::kStatusType;
}

// Constructor arguments, as the orphan message carries them.
inline void ctorArgs(OutPtr const& o, InstallationConfig const& e) {
  // The order is part of the message's layout: whoever reads it must take name, filename and index
  // in this sequence.
  o << e.name() << e.filename() << e.index();
}
inline void ctorArgs(OutPtr const& o, Info const& e) { o << e.key(); }
// Taken by Rpm, Config and Status; the two plain overloads above win for their own types. A new
// type whose constructor needs more than a name must get its own overload, because this one would
// still compile and send the name alone.
template <class E>
void ctorArgs(OutPtr const& o, E const& e) {
  o << e.name();
}

// The cast is unchecked, so E must be the type sa was made for. A null entity stays null, and
// gate() tests for exactly that case.
template <class E>
E* entityOf(SaOf<E>& sa) {
  return static_cast<E*>(sa.kivNotifierEntity());
}
// Null when the adapter has no flow-out, which deferNew checks after asking for one. The downcast
// holds only as long as no plain base flow-out is ever installed.
template <class E>
Ptr<FlowOutOf<E>> flowOutOf(SaOf<E> const& sa) {
  // The adapter's flowOutIs makes every flow-out it has.
  return Ptr<FlowOutOf<E>>(
      static_cast<FlowOutOf<E>*>(sa.Kiv::StreamAdapter::flowOut().ptr()));
}

// ---- The collections

template <class E, AttributeId A>
struct Coll;

// Keyed by index alone; the filename travels only in the announcement, because creating a member
// needs it. Coll has no primary definition, so an unlisted pair of type and attribute fails to
// compile.
template <>
struct Coll<Config, 260> {
  using Owner = Config;
  using Member = InstallationConfig;
  using Key = U32;
  static constexpr AttributeId kId = 260;
  // Owning collections also have announceKey, Announced, readAnnounced, create and adapterIs.
  // Generic code must test this at compile time before naming any of those.
  static constexpr bool kOwning = true;
  // The adapter's handler for one member.
  static void on(SaOf<Owner>& sa, Key k) { sa.onInstallation(k); }
  template <class Fo>
  static auto& dirty(Fo& f) {
    // Returned by reference, so marking or clearing a key changes the flow-out's own set and not a
    // copy.
    return f.kivIsInstallationDirty();
  }
  static Ptr<Member> find(Owner const& o, Key k) { return o.installation(k); }
  static auto iter(Owner const& o) { return o.installationIter(); }
  static U32 count(Owner const& o) { return o.installationCount(); }
  // From k, or the next greater index when k is gone.
  static auto iterFrom(Owner const& o, Key k) { return o.installationIter(k); }
  // Turns what the iterator yields into the member itself. Here they are the same; for the
  // reference collection 269 the entry has to be unwrapped.
  static Member* member(InstallationConfig* e) { return e; }
  static void announceKey(OutPtr const& o, Member const& m) {
    o << m.filename() << m.index();
  }
  // The input side: an instantiation's key, then create-or-get with it.
  struct Announced {
    Kiv::String8 filename;
    U32 index;
    Key key() const { return index; }
  };
  static Announced readAnnounced(In& in) {
    // The filename is consumed before the index, matching announceKey; change both together or the
    // reader loses its place in the message.
    Kiv::String8 f = in.nextString();
    return {f, in.nextU32()};
  }
  // Reads a bare index with no filename ahead of it, so it cannot stand in for readAnnounced.
  static Key readKey(In& in) { return in.nextU32(); }
  static Ptr<Member> create(Owner& o, Announced const& a) {
    return o.installationIs(a.filename, a.index);
  }
  static Ptr<Member> del(Owner& o, Key k) { return o.installationDel(k); }
  // The member's adapter is given the owner's log and channel, so both write to the same stream.
  // The result is the common base type, which lets generic code handle every collection alike.
  static Ptr<Sab> adapterIs(SaOf<Owner>& sa, Kiv_BitSet f,
                            Ptr<Member> const& m) {
    return sa.installationNboAttrLogAdapterIs(f, m, 1, sa.nboAttrLogOut(),
                                              sa.msgChannel());
  }
};

template <>
struct Coll<Info, 268> {
  using Owner = Info;
  using Member = Rpm;
  using Key = Kiv::Name;
  static constexpr AttributeId kId = 268;
  static constexpr bool kOwning = true;
  // The adapter's handler for one member.
  static void on(SaOf<Owner>& sa, Key const& k) { sa.onRpm(k); }
  template <class Fo>
  static auto& dirty(Fo& f) {
    return f.kivIsRpmDirty();
  }
  static Ptr<Member> find(Owner const& o, Key const& k) { return o.rpm(k); }
  static auto iter(Owner const& o) { return o.rpmIter(); }
  static U32 count(Owner const& o) { return o.rpmCount(); }
  // Passes on a member count ahead of the members. Collections 260 and 269 have no such call, so
  // generic code must check for it.
  static void expect(Owner& o, U32 n) { o.rpmExpect(n); }
  static auto iterFrom(Owner const& o, Key const& k) { return o.rpmIter(k); }
  static Member* member(Rpm* e) { return e; }
  static void announceKey(OutPtr const& o, Member const& m) { o << m.name(); }
  struct Announced {
    Key name;
    Key key() const { return name; }
  };
  static Announced readAnnounced(In& in) { return {Key(in.nextString())}; }
  static Key readKey(In& in) { return Key(in.nextString()); }
  static Ptr<Member> create(Owner& o, Announced const& a) {
    return o.rpmIs(a.name);
  }
  static Ptr<Member> del(Owner& o, Key const& k) { return o.rpmDel(k); }
  static Ptr<Sab> adapterIs(SaOf<Owner>& sa, Kiv_BitSet f,
                            Ptr<Member> const& m) {
    return sa.rpmNboAttrLogAdapterIs(f, m, 1, sa.nboAttrLogOut(),
                                     sa.msgChannel());
  }
};

// Same member and key types as 268, so only the attribute id tells them apart. This one refers to
// Rpms and does not create them: del goes to installedRpmDel, not rpmDel.
template <>
struct Coll<Info, 269> {
  using Owner = Info;
  using Member = Rpm;
  using Key = Kiv::Name;
  using Map = Info::InstalledRpmMap;
  static constexpr AttributeId kId = 269;
  static constexpr bool kOwning = false;
  // The adapter's handler for one member.
  static void on(SaOf<Owner>& sa, Key const& k) { sa.onInstalledRpm(k); }
  template <class Fo>
  static auto& dirty(Fo& f) {
    return f.kivIsInstalledRpmDirty();
  }
  static Ptr<Member> find(Owner const& o, Key const& k) {
    return o.installedRpm(k);
  }
  static auto iter(Owner const& o) { return o.installedRpmIter(); }
  static U32 count(Owner const& o) { return o.installedRpmCount(); }
  // Info has no keyed iterator for this map: skip to where the key's
  // iterator would start, in the map's (hash, key) order.
  static auto iterFrom(Owner const& o, Key const& k) {
    auto it = o.installedRpmIter();
    U32 const r = Map::keyHash(k);
    while (it) {
      U32 const h = Map::keyHash(it->fwkKey());
      // Keys are compared only on equal hashes, as the hash sorts first. With entries (3,x),
      // (5,b), (5,d), (9,a) and a removed key c hashing to 5, the scan passes x and b and stops at
      // d. A key beyond the last entry yields an exhausted iterator. The cost is linear in the
      // entries skipped.
      if (h > r || (h == r && !(it->fwkKey() < k))) break;
      ++it;
    }
    return it;
  }
  static Member* member(Info::KivInstalledRpm* e) { return e->rpm(); }
  static Key readKey(In& in) { return Key(in.nextString()); }
  static Ptr<Member> del(Owner& o, Key const& k) {
    return o.installedRpmDel(k);
  }
};

template <>
struct Coll<Status, 258> {
  using Owner = Status;
  using Member = Info;
  using Key = InfoKey;
  static constexpr AttributeId kId = 258;
  static constexpr bool kOwning = true;
  // The adapter's handler for one member.
  static void on(SaOf<Owner>& sa, Key const& k) { sa.onInfo(k); }
  template <class Fo>
  static auto& dirty(Fo& f) {
    return f.kivIsInfoDirty();
  }
  static Ptr<Member> find(Owner const& o, Key const& k) { return o.info(k); }
  static auto iter(Owner const& o) { return o.infoIter(); }
  static U32 count(Owner const& o) { return o.infoCount(); }
  static void expect(Owner& o, U32 n) { o.infoExpect(n); }
  static auto iterFrom(Owner const& o, Key const& k) { return o.infoIter(k); }
  static Member* member(Info* e) { return e; }
  static void announceKey(OutPtr const& o, Member const& m) { o << m.key(); }
  struct Announced {
    Key k;
    Key key() const { return k; }
  };
  static Announced readAnnounced(In& in) {
    // The key takes its own fields off the stream in its constructor, so its reading order must
    // match what writing m.key() puts out.
    return {Key(&in, Kiv::StreamBogon{})};
  }
  static Key readKey(In& in) { return Key(&in, Kiv::StreamBogon{}); }
  static Ptr<Member> create(Owner& o, Announced const& a) {
    return o.infoIs(a.k);
  }
  static Ptr<Member> del(Owner& o, Key const& k) { return o.infoDel(k); }
  static Ptr<Sab> adapterIs(SaOf<Owner>& sa, Kiv_BitSet f,
                            Ptr<Member> const& m) {
    return sa.infoNboAttrLogAdapterIs(f, m, 1, sa.nboAttrLogOut(),
                                      sa.msgChannel());
  }
};

// The collections of each type, and the owning one among them.
template <class E>
struct Colls {
  using type = std::tuple<>;
};
template <>
struct Colls<Config> {
  using type = std::tuple<Coll<Config, 260>>;
};
// The order here is the order forEachColl visits: the owned Rpms first, then the references to
// them.
template <>
struct Colls<Info> {
  using type = std::tuple<Coll<Info, 268>, Coll<Info, 269>>;
};
template <>
struct Colls<Status> {
  using type = std::tuple<Coll<Status, 258>>;
};
// Calls f.template operator()<C>() for every collection C of E.
template <class E, class Fn>
void forEachColl(Fn&& f) {
  // The null pointer only carries the tuple's type so that C can be deduced; it is never
  // dereferenced. The comma fold runs left to right, and for InstallationConfig and Rpm, whose
  // tuple is empty, it does nothing.
  [&]<class... C>(std::tuple<C...>*) {
    (f.template operator()<C>(), ...);
  }(static_cast<typename Colls<E>::type*>(nullptr));
}

}  // namespace attrlog
}  // namespace Extension
