// The model's stream adapters: declarations, scalar and string flow-out,
// dirty tracking and the adapter lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "tests/support/attrlog_decoder.h"
#include "tests/support/seeds.h"

namespace {

using namespace attrlogtest;
using namespace Extension;
using Kiv::Ptr;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
using Sab = Kiv::Entity::KivNboAttrLogSa;
namespace F = Kiv::SaFlag;

template <class E>
Ptr<typename E::KivNboAttrLogSa> mountOn(Link& link, Ptr<E> const& e,
                                         U32 flags = 0) {
  Ptr<Sab> sa = Kiv::NboAttrLog::mount(e, link.out(), Bits(flags));
  return Ptr<typename E::KivNboAttrLogSa>(
      dynamic_cast<typename E::KivNboAttrLogSa*>(sa.ptr()));
}

std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// ---- Declarations and initial transfers

TEST(AttrLogOrphan, EachTypeDeclaresItsTypeConstructorArgumentsAndId) {
  struct Case {
    char const* type;
    std::function<Ptr<Kiv::Entity>()> make;
    std::vector<Value> args;
  };
  Case const cases[] = {
      {"Extension::InstallationConfig",
       [] { return Kiv::make<InstallationConfig>("n", "f.swix", 7); },
       {Str{"n"}, Str{"f.swix"}, U32{7}}},
      {"Extension::Config",
       [] { return configFactory("config"); },
       {Str{"config"}}},
      {"Extension::Rpm", [] { return rpmFactory("p.rpm"); }, {Str{"p.rpm"}}},
      {"Extension::Status",
       [] { return statusFactory("status"); },
       {Str{"status"}}},
      {"Extension::Info",
       [] { return infoFactory(InfoKey("a.swix", 3)); },
       {Str{"a.swix"}, U32{3}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    Link link;
    Ptr<Kiv::Entity> e = c.make();
    Ptr<Sab> sa = Kiv::NboAttrLog::mount(e, link.out());
    EXPECT_TRUE(sa->entityId().isAssigned());
    EXPECT_TRUE(sa->isAnnounced());
    EXPECT_EQ(link.demux().reactor(sa->entityId()), sa.ptr());
    auto got = link.take();
    ASSERT_EQ(got.size(), 1u);
    std::vector<Value> v{Section{1}, Type{c.type}, Section{3}};
    v.insert(v.end(), c.args.begin(), c.args.end());
    v.push_back(Section{4});
    v.push_back(sa->entityId());
    EXPECT_EQ(got[0], msg(EntityId(1), 136, 1, 0, 0, v));
  }
}

TEST(AttrLogOrphan, InitialTransfersWriteEveryAttributeInOrder) {
  Link link;
  auto r = rpmFactory("p.rpm");
  r->versionIs("1.0");
  r->installedSizeIs(42);
  auto sa = mountOn(link, r);
  EntityId const id = sa->entityId();
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeTransferring);
  auto got = link.pump();
  // One value batch: the values that are not zero, in attribute order; it
  // ends the transfer, so no sync-mode message follows.
  EXPECT_EQ(got,
            (std::vector<Msg>{got.at(0), batchMsg(id, 267,
                                                  {Kiv::U16{260}, Str{"1.0"},
                                                   Kiv::U16{267}, U64{42}},
                                                  true)}));
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  EXPECT_EQ(sa->flowOut(), nullptr);

  // Info: enumerations as ints, the values in a batch up to the first
  // collection, each collection inside its markers.
  auto info = infoFactory(InfoKey("a", 1));
  info->presenceIs(Info::present);
  auto isa = mountOn(link, info);
  EntityId const i = isa->entityId();
  got = link.pump();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(std::vector<Msg>(got.begin() + 1, got.end()),
            (std::vector<Msg>{
                batchMsg(i, 267, {Kiv::U16{262}, std::int32_t{1}}),
                markerMsg(i, 268, 0), markerMsg(i, 268, 2),
                markerMsg(i, 269, 0), markerMsg(i, 269, 2), syncMsg(i, 1)}));
}

// A string too long for the batch ends it: the batch covers what comes
// before it, the string goes in pieces, the rest one message each.
TEST(AttrLogOrphan, AStringTooLongForTheBatchEndsIt) {
  Link link;
  auto r = rpmFactory("p.rpm");
  r->versionIs("1.0");
  std::string const longText(40000, 'd');
  r->descriptionIs(longText);
  r->urlIs("u");
  auto sa = mountOn(link, r);
  EntityId const id = sa->entityId();
  auto got = link.pump();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[1], batchMsg(id, 263, {Kiv::U16{260}, Str{"1.0"}}));
  std::vector<Msg> rest;
  std::string joined;
  for (std::size_t k = 2; k < got.size(); ++k) {
    if (got[k].h.attrId == 264) {
      ASSERT_EQ(got[k].v.size(), 1u);
      joined += std::get<Piece>(got[k].v[0]).text;
      continue;
    }
    rest.push_back(got[k]);
  }
  EXPECT_EQ(joined, longText);
  EXPECT_EQ(rest,
            (std::vector<Msg>{stringMsg(id, 265, "u"), stringMsg(id, 266, ""),
                              valueMsg(id, 267, U64{0}), syncMsg(id, 1)}));
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
}

// ---- Scalars

TEST(AttrLogScalar, ValueMessagesCarryTheirTypesHeaderFlags) {
  struct Case {
    char const* name;
    // Mounts an entity on the link, returns a change to make and the
    // adapter's id.
    std::function<std::function<void()>(Link&, EntityId&)> setUp;
    AttributeId attr;
    Value value;
  };
  auto mountThen = [](auto e, auto change) {
    return [e, change](Link& link, EntityId& id) -> std::function<void()> {
      id = mountOn(link, e)->entityId();
      return [e, change] { change(*e); };
    };
  };
  Case const cases[] = {
      {"bool",
       mountThen(Kiv::make<InstallationConfig>("1", "f", 1),
                 [](InstallationConfig& e) { e.forceIs(true); }),
       260, true},
      {"U64",
       mountThen(rpmFactory("p"),
                 [](Rpm& e) { e.installedSizeIs(U64{1} << 40); }),
       267, U64{1} << 40},
      {"enum",
       mountThen(infoFactory(InfoKey("a", 1)),
                 [](Info& e) { e.formatIs(Info::formatSwix); }),
       266, std::int32_t{1}},
      {"enum beyond the enumerators",
       mountThen(infoFactory(InfoKey("a", 1)),
                 [](Info& e) { e.statusIs(static_cast<Info::Status>(7)); }),
       264, std::int32_t{7}},
      {"status enum",
       mountThen(
           statusFactory("s"),
           [](Status& e) { e.initializationStatusIs(Status::completed); }),
       259, std::int32_t{2}},
      // Starts nondestructing, so the change leaves it destructible.
      {"isNondestructing",
       mountThen(
           [] {
             auto c = configFactory("c");
             c->isNondestructingIs(true);
             return c;
           }(),
           [](Config& e) { e.isNondestructingIs(false); }),
       6, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    EntityId id;
    auto change = c.setUp(link, id);
    link.pump();
    change();
    EXPECT_EQ(link.take(), (std::vector<Msg>{valueMsg(id, c.attr, c.value)}));
  }
}

// Each state that holds an adapter's output back stops a scalar change
// from being written, and once it ends the next change goes out.
TEST(AttrLogScalar, AChangeWritesNothingWhileOutputIsHeldBack) {
  struct Case {
    char const* name;
    U32 flag;
    bool set;
  };
  Case const cases[] = {
      {"awaiting the peer's resync", F::isAwaitingResync, true},
      {"output suppressed", F::isOutputSuppressed, true},
      {"output not enabled", F::isOutputEnabled, false},
      {"another adapter's sync mode updating", F::isSyncModeUpdating, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    auto r = rpmFactory("p");
    auto sa = mountOn(link, r);
    link.pump();
    sa->flagIs(c.flag, c.set);
    r->installedSizeIs(7);
    EXPECT_EQ(link.out()->bytesQueued(), 0u);
    EXPECT_EQ(sa->flowOut(), nullptr);
    sa->flagIs(c.flag, !c.set);
    r->installedSizeIs(8);
    EXPECT_EQ(link.take(),
              (std::vector<Msg>{valueMsg(sa->entityId(), 267, U64{8})}));
  }
}

TEST(AttrLogScalar, DefersWritesThroughAFlowOutTheWalkDrains) {
  Link link;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto sa = mountOn(link, e, F::defersWrites);
  link.pump();
  EXPECT_TRUE(sa->hasFlag(F::isWriteThrough));
  e->forceIs(true);
  EXPECT_EQ(link.out()->bytesQueued(), 0u);
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_FALSE(sa->hasFlag(F::isWriteThrough));
  EXPECT_FALSE(fo->isInitialTransfer());
  EXPECT_EQ(fo->attrId(), 260);
  EXPECT_TRUE(fo->kivDirtyBitSet0().kivIsForceDirty());
  EXPECT_FALSE(fo->kivDirtyBitSet0().kivIsIsNondestructingDirty());
  // Later changes wait for the walk too.
  e->isNondestructingIs(true);
  EXPECT_EQ(link.out()->bytesQueued(), 0u);
  EXPECT_TRUE(fo->kivDirtyBitSet0().kivIsIsNondestructingDirty());
  EXPECT_EQ(sa->handleAttrFlowOut(260), 0);
  EXPECT_FALSE(fo->kivDirtyBitSet0().kivIsForceDirty());
  EntityId const id = sa->entityId();
  EXPECT_EQ(link.take(), (std::vector<Msg>{valueMsg(id, 260, true)}));
  // The walk went on from 260; what is dirty before it comes next.
  EXPECT_EQ(link.pump(), (std::vector<Msg>{valueMsg(id, 6, true)}));
  EXPECT_EQ(sa->flowOut(), nullptr);
  EXPECT_TRUE(sa->hasFlag(F::isWriteThrough));
  e->isNondestructingIs(false);
}

TEST(AttrLogScalar, AFullLogDefersAndTheWalkWritesWhenThereIsRoom) {
  Link link(300);
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  link.pump();
  // Hold a message back: the log is short of room.
  r->installedSizeIs(1);
  r->installedSizeIs(2);
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_TRUE(fo->kivDirtyBitSet0().kivIsInstalledSizeDirty());
  EXPECT_EQ(link.demux().drainFlowOuts(), 0u);  // still no room
  EntityId const id = sa->entityId();
  EXPECT_EQ(link.pump(), (std::vector<Msg>{valueMsg(id, 267, U64{1}),
                                           valueMsg(id, 267, U64{2})}));
}

// A walk the full log stops goes on where it stopped, and comes round to
// what changed behind it only after the rest: an attribute changed again
// and again cannot keep those after it from going out. Seeded random
// changes of every Info value, made while the log is full; one message
// fits the log, so each turn of the walk writes at most one, which must be
// the one a reference walk picks. EXTMGR_SEED=n replays one seed.
class WalkReference {
 public:
  struct Attr {
    AttributeId id;
    U32 values;  // enumeration values; 0 for a string
  };
  static constexpr Attr kAttrs[] = {{261, 0}, {262, 3}, {263, 0}, {264, 3},
                                    {265, 0}, {266, 2}, {267, 0}};
  static constexpr U32 kCount = std::size(kAttrs);

  // A change of attribute i, the log full.
  void changed(U32 i) {
    dirty_[i] = true;
    if (!alive_) {
      alive_ = true;
      at_ = i;
    }
  }
  // The attribute one turn writes (kCount: none), as the walk goes on from
  // where the last turn stopped and comes round once at the end.
  U32 turn() {
    if (!alive_) return kCount;
    U32 w = kCount;
    for (U32 i = at_; i < kCount && w == kCount; ++i)
      if (dirty_[i]) w = i;
    for (U32 i = 0; i < kCount && w == kCount; ++i)
      if (dirty_[i]) w = i;
    if (w == kCount) {
      alive_ = false;  // nothing left: the flow-out ends
      return w;
    }
    dirty_[w] = false;
    at_ = w + 1;
    bool const left =
        std::find(dirty_, dirty_ + kCount, true) != dirty_ + kCount;
    // Stopped after a string with nothing left, the walk is done; after a
    // value it ends on the next turn.
    if (!left && kAttrs[w].values == 0) alive_ = false;
    return w;
  }

 private:
  bool dirty_[kCount] = {};
  bool alive_ = false;
  U32 at_ = 0;
};

// The Info whose values the sequence changes, and what it last set.
struct WalkedInfo {
  explicit WalkedInfo(U32 seed) : rng(seed) {}
  U32 pick(U32 n) { return std::uniform_int_distribution<U32>(0, n - 1)(rng); }

  // Gives attribute i another value.
  void change(U32 i) {
    auto const a = WalkReference::kAttrs[i];
    if (a.values)
      values[i] = (values[i] + 1 + pick(a.values - 1)) % a.values;
    else
      strings[i] = "v" + std::to_string(++texts);
    Kiv::String8 const s(strings[i].c_str());
    U32 const v = values[i];
    switch (a.id) {
      case 261:
        info->filepathIs(s);
        break;
      case 262:
        info->presenceIs(static_cast<Info::Presence>(v));
        break;
      case 263:
        info->presenceDetailIs(s);
        break;
      case 264:
        info->statusIs(static_cast<Info::Status>(v));
        break;
      case 265:
        info->statusDetailIs(s);
        break;
      case 266:
        info->formatIs(static_cast<Info::Format>(v));
        break;
      case 267:
        info->primaryRpmIs(s);
        break;
    }
  }
  // The message that writes attribute i's value now.
  Msg message(EntityId id, U32 i) const {
    auto const a = WalkReference::kAttrs[i];
    return a.values ? valueMsg(id, a.id, static_cast<std::int32_t>(values[i]))
                    : stringMsg(id, a.id, strings[i]);
  }

  std::mt19937 rng;
  Ptr<Info> info = infoFactory(InfoKey("a", 1));
  U32 values[WalkReference::kCount] = {};
  std::string strings[WalkReference::kCount];
  U32 texts = 0;
};

void walkSeed(U32 seed) {
  constexpr U32 none = WalkReference::kCount;
  WalkedInfo w(seed);
  Link link(300);  // one message fills it
  auto sa = mountOn(link, w.info);
  link.pump();
  ASSERT_EQ(sa->flowOut(), nullptr);
  EntityId const id = sa->entityId();
  WalkReference ref;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The log is empty here: one turn, then it is full again.
    link.demux().drainFlowOuts(1);
    U32 const wrote = ref.turn();
    std::vector<Msg> const want = wrote == none
                                      ? std::vector<Msg>{}
                                      : std::vector<Msg>{w.message(id, wrote)};
    if (link.out()->hasSufficientBuffer()) link.demux().keepaliveIs();
    ASSERT_FALSE(link.out()->hasSufficientBuffer());
    // A string parked until the next turn (the one the turn wrote, or one
    // changed with no flow-out) would first be aborted by a new value,
    // which takes the turn: left out here.
    bool parked[none] = {};
    if (wrote != none && !WalkReference::kAttrs[wrote].values)
      parked[wrote] = true;
    for (U32 k = w.pick(3); k; --k)
      if (U32 const c = w.pick(none); !parked[c]) {
        w.change(c);
        ref.changed(c);
        parked[c] = !WalkReference::kAttrs[c].values;
      }
    std::vector<Msg> got;
    for (Msg const& m : link.take())
      if (m.h.entityId == id) got.push_back(m);
    ASSERT_EQ(got, want);
  }
}

TEST(AttrLogScalar, AWalkStoppedByAFullLogGoesOnWhereItStopped) {
  seeds::forEach(1, 40, [](U32 seed, U32) { walkSeed(seed); });
}

// ---- Strings

TEST(AttrLogString, AnEmptyStringIsOneEmptyPiece) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  r->descriptionIs("x");
  link.pump();
  r->descriptionIs("");
  EXPECT_EQ(link.take(),
            (std::vector<Msg>{stringMsg(sa->entityId(), 264, "")}));
}

TEST(AttrLogString, ALongValueGoesOutInPiecesAndTheRestIsParked) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  link.pump();
  std::string const text = pattern(300000);
  r->descriptionIs(text);
  // One piece at once, the rest parked in a new flow-out.
  auto first = link.take();
  ASSERT_EQ(first.size(), 1u);
  auto const& p0 = std::get<Piece>(first[0].v.at(0));
  EXPECT_EQ(p0.offset, 0u);
  EXPECT_GT(p0.text.size(), 30000u);
  EXPECT_LT(p0.text.size(), 32768u);
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_EQ(fo->outstandingKeys(), 1u);
  EXPECT_TRUE(fo->hasSavedValue(264));
  EXPECT_TRUE(fo->kivDirtyBitSet0().kivIsDescriptionDirty());

  // The walk writes pieces while a whole message fits, then parks again.
  EXPECT_EQ(sa->handleAttrFlowOut(264), 264);
  EXPECT_LT(link.out()->freeBytes(), link.out()->maxMessageSize());
  EXPECT_TRUE(fo->hasSavedValue(264));
  std::string joined = p0.text;
  for (auto& m : link.pump()) {
    auto const& p = std::get<Piece>(m.v.at(0));
    EXPECT_EQ(p.total, text.size());
    EXPECT_EQ(p.offset, joined.size());
    joined += p.text;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(sa->flowOut(), nullptr);
}

TEST(AttrLogString, AHugeValueCrossesASmallBufferPieceByPiece) {
  Link link(300);
  Kiv::NboAttrLog::Demuxer& d = link.demux();
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  link.pump();
  std::string const text = pattern(200000);
  r->descriptionIs(text);
  EXPECT_EQ(link.out()->bytesQueued(), 0u);  // no room for a first piece
  ASSERT_NE(sa->flowOut(), nullptr);

  std::string joined;
  std::size_t pieces = 0;
  while (sa->flowOut()) {
    U32 const room = link.out()->freeBytes();
    ASSERT_GT(d.drainFlowOuts(), 0u);
    EXPECT_LE(link.out()->bytesQueued(), room);
    // Nothing more while a piece would not fit.
    U32 const held = link.out()->bytesQueued();
    EXPECT_EQ(d.drainFlowOuts(), 0u);
    EXPECT_EQ(link.out()->bytesQueued(), held);
    for (auto& m : link.take()) {
      ASSERT_EQ(m.h.attrId, 264);
      auto const& p = std::get<Piece>(m.v.at(0));
      EXPECT_EQ(p.total, text.size());
      EXPECT_EQ(p.offset, joined.size());  // resumes where it stopped
      EXPECT_LE(p.text.size(), room);
      joined += p.text;
      ++pieces;
    }
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces, 600u);
  EXPECT_EQ(link.dec.joined(sa->entityId(), 264).value(), text);
}

// A flow-out already pending for another attribute writes the string in its
// walk; the string's change must mark it for that walk.
TEST(AttrLogString, AChangeWhileAnotherAttributeIsPendingGoesOutInTheWalk) {
  struct Case {
    char const* name;
    U32 capacity;
    U32 flags;
    std::vector<U64> sizes;  // installedSize changes before the string's
  };
  Case const cases[] = {
      {"deferred writes",
       Kiv::Connection::Out::kDefaultCapacity,
       F::defersWrites,
       {5}},
      {"a log short of room", 300, 0, {1, 2}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.capacity);
    auto r = rpmFactory("p");
    auto sa = mountOn(link, r, c.flags);
    link.pump();
    for (U64 size : c.sizes) r->installedSizeIs(size);
    auto fo = sa->flowOut();
    ASSERT_NE(fo, nullptr);
    EXPECT_FALSE(fo->kivDirtyBitSet0().kivIsDescriptionDirty());
    r->descriptionIs("new text");
    EXPECT_TRUE(fo->kivDirtyBitSet0().kivIsDescriptionDirty());
    EntityId const id = sa->entityId();
    auto got = link.pump();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), stringMsg(id, 264, "new text"));
    EXPECT_EQ(
        std::count(got.begin(), got.end(), stringMsg(id, 264, "new text")), 1);
    EXPECT_EQ(got.size(), c.sizes.size() + 1);
    EXPECT_EQ(link.dec.joined(id, 264).value().stdString(), "new text");
    EXPECT_EQ(sa->flowOut(), nullptr);
  }
}

TEST(AttrLogString, ANewValueAbortsTheParkedOne) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  link.pump();
  r->descriptionIs(pattern(100000));
  link.take();  // the first piece
  r->descriptionIs("short");
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_FALSE(fo->hasSavedValue());
  EXPECT_EQ(fo->pendingAbort().count(264), 1u);
  EntityId const id = sa->entityId();
  EXPECT_EQ(link.pump(), (std::vector<Msg>{markerMsg(id, 264, 1),
                                           stringMsg(id, 264, "short")}));
}

// ---- Changes from the peer, read-only mounts, suspension

TEST(AttrLogPeerChange, ChangesAppliedFromThePeerWriteNothing) {
  struct Case {
    char const* name;
    std::function<void(Config&)> change;
  };
  Case const cases[] = {
      {"string", [](Config& c) { c.extensionsDirIs("/x"); }},
      {"bool", [](Config& c) { c.isNondestructingIs(true); }},
      {"member deletion", [](Config& c) { c.installationDel(1); }},
      {"member", [](Config& c) { c.installationIs("g", 2); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    auto config = configFactory("c");
    config->installationIs("f", 1);
    auto sa = mountOn(link, config);
    link.pump();
    sa->flagIs(F::isApplyingPeerChange, true);
    c.change(*config);
    EXPECT_FALSE(sa->hasFlag(F::isApplyingPeerChange));
    EXPECT_TRUE(link.pump().empty());
    config->isNondestructingIs(false);
  }
}

// A stored scalar's change from the peer spends the flag in its adapter's
// forwarder and writes nothing; the next, local, change goes out.
TEST(AttrLogPeerChange, AScalarFromThePeerSpendsTheFlagAndWritesNothing) {
  Link link;
  auto rpm = Extension::rpmFactory("p.rpm");
  auto sa = mountOn(link, rpm);
  link.pump();
  for (U64 v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    sa->flagIs(F::isApplyingPeerChange, true);
    rpm->installedSizeIs(2 * v);
    EXPECT_FALSE(sa->hasFlag(F::isApplyingPeerChange));
    EXPECT_TRUE(link.pump().empty());
    rpm->installedSizeIs(2 * v + 1);
    EXPECT_EQ(link.take(),
              (std::vector<Msg>{valueMsg(sa->entityId(), 267, 2 * v + 1)}));
  }
}

TEST(AttrLogReadOnly, ALocalChangeRaisesThroughDoThrowReadOnly) {
  Link link;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto sa = mountOn(link, e, F::isReadOnlyMount);
  EXPECT_TRUE(link.pump().empty());  // a read-only mount is not declared
  e->forceIs(true);
  EXPECT_TRUE(link.take().empty());
  EXPECT_EQ(sa->notificationExceptionCount(), 1u);
  EXPECT_EQ(sa->lastExceptionAttr(), 260);
  EXPECT_NE(sa->lastExceptionText().find("'force'"), std::string::npos)
      << sa->lastExceptionText();
  EXPECT_NE(sa->lastExceptionText().find("read-only"), std::string::npos);
  EXPECT_THROW(sa->onForce(), Kiv::RangeException);
  sa->flagIs(F::isApplyingPeerChange, true);
  e->forceIs(false);  // the peer's own change is fine
  EXPECT_EQ(sa->notificationExceptionCount(), 1u);
  EXPECT_TRUE(sa->convertedToWritable(true));
  e->forceIs(true);
  EXPECT_EQ(link.take(),
            (std::vector<Msg>{valueMsg(sa->entityId(), 260, true)}));
}

// The record is kept beside the adapter, not in it: an adapter made where a
// released one stood (the allocator hands the same block back) starts clean.
TEST(AttrLogReadOnly, AnAdapterStartsWithoutTheRecordOfOneBeforeIt) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Link link;
    auto e = Kiv::make<InstallationConfig>("1", "f", 1);
    auto sa = mountOn(link, e, F::isReadOnlyMount);
    EXPECT_EQ(sa->notificationExceptionCount(), 0u);
    EXPECT_EQ(sa->lastExceptionAttr(), 0);
    EXPECT_EQ(sa->lastExceptionText(), "");
    e->forceIs(true);
    EXPECT_EQ(sa->notificationExceptionCount(), 1u);
    e->kivNboAttrLogSaDel(link.out());
  }
}

// The adapter is its entity's lone listener, called without the pass's
// hold and boundary: its handlers keep both themselves. A refused change
// of a scalar or of a string stays in the mutator, is recorded, and counts
// as unexpected even where the caller expects its kind of exception.
TEST(AttrLogReadOnly, ARefusedChangeStopsAtTheAdapterAsAtAPass) {
  struct Case {
    char const* name;
    Kiv::AttributeId attr;
    std::function<void(Rpm&)> change;
  };
  Case const cases[] = {
      {"scalar", 267, [](Rpm& r) { r.installedSizeIs(r.installedSize() + 1); }},
      {"string", 263,
       [](Rpm& r) {
         r.summaryIs(Kiv::String8(std::string("s") + r.summary().c_str()));
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    auto e = Extension::rpmFactory("p.rpm");
    auto sa = mountOn(link, e, F::isReadOnlyMount);
    ASSERT_EQ(e->kivNotifiees().count(), 1u);
    U32 const refs = sa->adapter()->references();
    for (U32 round = 1; round <= 2; ++round) {
      auto const unexpected = Kiv::Exception::unexpectedCount();
      {
        Kiv::Expect scope(Kiv::Exception::kRange);
        EXPECT_NO_THROW(c.change(*e));
      }
      EXPECT_EQ(Kiv::Exception::unexpectedCount(), unexpected + 1);
      EXPECT_EQ(sa->notificationExceptionCount(), round);
      EXPECT_EQ(sa->lastExceptionAttr(), c.attr);
      EXPECT_NE(sa->lastExceptionText().find("read-only"), std::string::npos)
          << sa->lastExceptionText();
      EXPECT_EQ(sa->adapter()->references(), refs);
    }
    EXPECT_TRUE(link.take().empty());
  }
}

TEST(AttrLogLifecycle, AWeakAdapterLetsItsEntityGo) {
  for (bool weak : {false, true}) {
    SCOPED_TRACE(weak);
    Link link;
    auto r = rpmFactory("p");
    Rpm* raw = r.ptr();
    auto sa = mountOn(link, r, weak ? F::wantsWeakReference : 0);
    EXPECT_EQ(sa->isWeakReference(), weak);
    r->descriptionIs(pattern(100000));  // leaves a flow-out behind
    r = nullptr;
    if (!weak) {
      EXPECT_EQ(sa->notifier().ptr(), raw);
      EXPECT_EQ(raw->references(), 1u);  // the adapter's
      continue;
    }
    EXPECT_EQ(sa->notifier(), nullptr);
    EXPECT_EQ(sa->flowOut(), nullptr);
    EXPECT_EQ(link.demux().reactor(sa->entityId()), sa.ptr());
    link.pump();
    sa->onPackageName();  // nothing to write any more
    EXPECT_TRUE(link.take().empty());
  }
}

TEST(AttrLogLifecycle, RequestingAgainGivesTheSameAdapterWithNewFlags) {
  Link link;
  auto r = rpmFactory("p");
  auto out = link.out();
  auto sa = r->kivNboAttrLogSaIs(Bits(F::defersWrites), 0, out, nullptr);
  EXPECT_EQ(sa->kiv_bitSet().value(),
            F::defersWrites | F::isWriteThrough | F::isOutputEnabled);
  // State bits in the request (0x05700000) are not taken.
  auto again = r->kivNboAttrLogSaIs(
      Bits(F::isOutputSuppressed | F::isHandlingScheduledFlowOut), 0, out,
      nullptr);
  EXPECT_EQ(again.ptr(), sa.ptr());
  EXPECT_EQ(sa->kiv_bitSet().value(),
            F::isOutputSuppressed | F::isWriteThrough | F::isOutputEnabled);
  EXPECT_EQ(r->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(out)).ptr(),
            sa.ptr());
  EXPECT_THROW(r->kivNboAttrLogSaIs(Bits(), 0, nullptr, nullptr),
               Kiv::RangeException);
}

// A stream adapter of some other class on the same log.
struct OtherSa : Sab {
  using Sab::Sab;
};
struct OtherAdapter : Rpm::Notifiee {
  Ptr<OtherSa> sa;
  Ptr<Kiv::PtrInterface> kivReactor() const override { return sa; }
  Kiv::PtrInterface* kivRawReactor() const override { return sa.ptr(); }
};

TEST(AttrLogLifecycle, AnAdapterOfAnotherClassIsReplaced) {
  Link link;
  auto r = rpmFactory("p");
  Ptr<Kiv::NboAttrLog::Out const> out(link.out());
  auto other = Kiv::make<OtherSa>(Bits(), 0, link.out(), nullptr);
  other->kivOnInit();
  auto n = Kiv::make<OtherAdapter>();
  n->sa = other;
  n->isRegisteredNotifieeIs(true);
  n->notifierIs(r);
  EXPECT_EQ(r->kivNboAttrLogSa(out).ptr(), other.ptr());
  auto sa = r->kivNboAttrLogSaIs(Bits(), 0, link.out(), nullptr);
  EXPECT_NE(dynamic_cast<Rpm::KivNboAttrLogSa*>(sa.ptr()), nullptr);
  EXPECT_EQ(link.demux().reactor(other->entityId()), nullptr);
  EXPECT_EQ(r->kivNotifiees().head()->kivRawReactor(), sa.ptr());
  EXPECT_EQ(r->kivNboAttrLogSa(out).ptr(), sa.ptr());
}

TEST(AttrLogLifecycle, SuspensionAndZombiesSilenceTheAdapter) {
  Link link;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto other = Kiv::make<InstallationConfig::Notifiee>();
  other->isRegisteredNotifieeIs(true);
  other->notifierIs(e);
  auto sa = mountOn(link, e);
  link.pump();
  EntityId const id = sa->entityId();
  auto* adapter = sa->adapter();
  EXPECT_EQ(e->kivNotifiees().head(), adapter);

  sa->hasNotificationActiveIs(false);
  EXPECT_FALSE(adapter->isRegisteredNotifiee());
  e->forceIs(true);
  EXPECT_TRUE(link.take().empty());
  sa->hasNotificationActiveIs(true);
  EXPECT_EQ(e->kivNotifiees().head(), adapter);
  e->forceIs(false);
  EXPECT_EQ(link.take(), (std::vector<Msg>{valueMsg(id, 260, false)}));

  for (int twice = 0; twice < 2; ++twice) sa->kivDoZombieReactors(true);
  EXPECT_TRUE(sa->kivMarkedForDeletion());
  EXPECT_TRUE(adapter->kivMarkedForDeletion());
  EXPECT_EQ(e->kivNotifiees().count(), 1u);
  e->forceIs(true);
  EXPECT_TRUE(link.take().empty());
  sa->kivDoZombieReactors(false);
  EXPECT_FALSE(sa->kivMarkedForDeletion());
  EXPECT_EQ(e->kivNotifiees().head(), adapter);
  e->forceIs(false);
  EXPECT_EQ(link.take(), (std::vector<Msg>{valueMsg(id, 260, false)}));
}

TEST(AttrLogLifecycle, DestroyingTheAdapterDetachesItsNotifiee) {
  Link link;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  {
    auto sa = e->kivNboAttrLogSaIs(Bits(), 0, link.out(), nullptr);
    EXPECT_EQ(e->kivNotifiees().count(), 1u);
  }
  EXPECT_EQ(e->kivNotifiees().count(), 0u);
  e->forceIs(true);
}

// An observer that acts for a stream adapter stands at the front of the
// list, so it is called before the adapter's notifiee; `onForce` runs `act`.
struct FrontObserver : InstallationConfig::Notifiee {
  Kiv::PtrInterface* kivRawReactor() const override { return front.ptr(); }
  void onForce() override {
    if (act) act();
  }
  Ptr<Kiv::StreamAdapter> front = Kiv::make<Kiv::StreamAdapter>();
  std::function<void()> act;
};

// The notifiee lives inside its adapter. When the adapter's last count goes
// while something still holds the notifiee (a notification pass that is
// past it, or any other holder), the adapter must fall silent and leave the
// entity at once, yet its memory must last until that holder lets go: the
// adapter's count on its log tells whether it is still there.
TEST(AttrLogLifecycle, AnAdapterReleasedWhileItsNotifieeIsHeldWaitsForIt) {
  for (bool inPass : {true, false}) {
    SCOPED_TRACE(inPass ? "released by an observer in a pass"
                        : "released while the test holds its notifiee");
    Link link;
    auto e = Kiv::make<InstallationConfig>("1", "f", 1);
    U32 const outRefs = link.out()->references();
    auto sa = mountOn(link, e);
    link.pump();
    ASSERT_EQ(link.out()->references(), outRefs + 1);
    auto front = Kiv::make<FrontObserver>();
    Ptr<Kiv::PtrInterface> held;
    bool acted = false;
    auto release = [&] {
      e->kivNboAttrLogSaDel(link.out());
      sa = nullptr;
      // Gone from the entity, still in memory.
      EXPECT_EQ(e->kivNotifiees().count(), inPass ? 1u : 0u);
      EXPECT_EQ(link.out()->references(), outRefs + 1);
      acted = true;
    };
    if (inPass) {
      front->isRegisteredNotifieeIs(true);
      front->notifierIs(e);
      ASSERT_EQ(e->kivNotifiees().head(), front.ptr());
      front->act = [&] {
        front->act = nullptr;
        release();
      };
    } else {
      held = Ptr<Kiv::PtrInterface>(sa->adapter());
      release();
    }
    e->forceIs(true);
    EXPECT_TRUE(acted);
    EXPECT_TRUE(link.pump().empty());
    held = nullptr;
    EXPECT_EQ(link.out()->references(), outRefs);
    e->forceIs(false);
    EXPECT_TRUE(link.pump().empty());
  }
}

// ---- The flow-out's dirty state and walk

TEST(AttrLogFlowOut, TheStartDecidesWhatIsDirtyAndSynced) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = r->kivNboAttrLogSaIs(Bits(), 0, link.out(), nullptr);
  Ptr<Kiv::NboAttrLog::FlowOut> fo = sa->flowOutIs(link.out(), {}, false, 262);
  auto const& d =
      static_cast<Rpm::KivNboAttrLogSa::FlowOut&>(*fo).kivDirtyBitSet0();
  EXPECT_EQ(d.word(), 0x3F0u);  // vendor (262) to installedSize (267)
  EXPECT_FALSE(d.kivIsReleaseDirty());
  EXPECT_TRUE(d.kivIsVendorDirty());
  EXPECT_TRUE(d.kivIsInstalledSizeDirty());

  auto c = configFactory("c");
  auto csa = c->kivNboAttrLogSaIs(Bits(), 0, link.out(), nullptr);
  Ptr<Kiv::NboAttrLog::FlowOut> all = csa->flowOutIs(link.out(), {}, false, 0);
  auto& a = static_cast<Config::KivNboAttrLogSa::FlowOut&>(*all);
  EXPECT_FALSE(a.kivDirtyBitSet0().kivInstallationHasSynced());
  EXPECT_TRUE(a.kivDirtyBitSet0().kivIsExtensionsDirDirty());
  EXPECT_TRUE(a.hasDirtyAttributes());
  Ptr<Kiv::NboAttrLog::FlowOut> none =
      csa->flowOutIs(link.out(), {}, false, 0x7FFFFFFF);
  auto* n = static_cast<Config::KivNboAttrLogSa::FlowOut*>(none.ptr());
  EXPECT_TRUE(n->kivDirtyBitSet0().kivInstallationHasSynced());
  EXPECT_FALSE(n->hasDirtyAttributes());
  n->kivIsInstallationDirtyIs(4, true);
  EXPECT_TRUE(n->hasDirtyAttributes());
  EXPECT_TRUE(n->kivIsInstallationDirtyDel(4));
  EXPECT_FALSE(n->kivIsInstallationDirtyDel(4));
  EXPECT_FALSE(n->hasDirtyAttributes());
}

TEST(AttrLogFlowOut, WalkIgnoresForeignStartsAndFreesOnlyItsResyncState) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r, F::defersWrites);
  link.pump();
  r->installedSizeIs(5);
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_EQ(sa->handleAttrFlowOut(258), 0);  // filename: not written
  EXPECT_TRUE(link.take().empty());

  fo->attrIdIs(264);
  Kiv::NboAttrLog::kivFlowOutValueEnq(fo.ptr(), Kiv::StringCursor{"d", 0});
  fo->attrIdIs(267);
  sa->freeResyncState(fo);
  EXPECT_TRUE(fo->hasSavedValue());  // installedSize has nothing to free
  fo->attrIdIs(264);
  sa->freeResyncState(fo);
  EXPECT_FALSE(fo->hasSavedValue());
}

TEST(AttrLogFlowOut, DoNotificationReplaysAnAttributesHandler) {
  Link link;
  auto r = rpmFactory("p");
  auto sa = mountOn(link, r);
  link.pump();
  r->urlIs("u");
  link.take();
  sa->doNotification(265, nullptr);
  sa->doNotification(267, nullptr);
  sa->doNotification(-265, nullptr);  // not a collection: nothing
  sa->doNotification(999, nullptr);
  EntityId const id = sa->entityId();
  EXPECT_EQ(link.take(), (std::vector<Msg>{stringMsg(id, 265, "u"),
                                           valueMsg(id, 267, U64{0})}));
}

}  // namespace
