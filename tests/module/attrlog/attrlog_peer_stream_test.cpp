// A peer's stream written by hand into a copy that follows: string pieces
// that must continue each other, a member pruned while a piece of its
// string is parked, and a value batch that ends a transfer and so prunes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"

namespace {

using namespace Extension;
using Kiv::AttributeId;
using Kiv::EntityId;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::U8;
using Kiv::NboAttrLog::InProcessPair;
namespace W = Kiv::Wire;

// A payload, field by field, in the log's layout.
struct Body {
  std::vector<U8> b;
  Body& big(Kiv::U64 v, U32 n) {
    for (U32 i = n; i-- > 0;) b.push_back(static_cast<U8>(v >> (8 * i)));
    return *this;
  }
  Body& u16(U32 v) { return b.push_back(W::kU16), big(v, 2); }
  Body& u32(U32 v) { return b.push_back(W::kU32), big(v, 4); }
  Body& id(EntityId v) { return b.push_back(W::kEntityId), big(v.value(), 8); }
  Body& str(std::string const& s) {
    b.push_back(W::kShortString);
    big(s.size(), 1);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Body& piece(U32 total, U32 offset, std::string const& s) {
    b.push_back(W::kPiece);
    big(total, 4).big(offset, 4).big(s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// One frame into b's input; what b's processInput() returns (it may raise).
U32 feed(InProcessPair& pair, EntityId id, AttributeId a, U32 kind,
         Body const& body) {
  std::vector<U8> f(4 + Kiv::NboAttrLog::kHeaderSize);
  W::putBig(f.data(), f.size() - 4 + 2 + body.b.size() + 2, 4);
  W::putBig(f.data() + 4, id.value(), 8);
  W::putBig(f.data() + 12, static_cast<U32>(a), 4);
  f[16] = static_cast<U8>(kind);
  f.insert(f.end(), {W::kToken, 1});
  f.insert(f.end(), body.b.begin(), body.b.end());
  f.insert(f.end(), {W::kToken, 3});
  pair.b()->in()->receive(f.data(), static_cast<U32>(f.size()));
  return pair.b()->processInput();
}

constexpr U32 kPlain = Kiv::NboAttrLog::kPlainMessage;

template <class E>
Ptr<E> copyOf(InProcessPair& pair, char const* name) {
  return Ptr<E>(dynamic_cast<E*>(pair.b()->rootDir()->entity(name).ptr()));
}

template <class E>
EntityId idOn(InProcessPair& pair, E const& e) {
  return e.kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.a()->out()))
      ->entityId();
}

// a's Status with one Info, mounted; b holds the copy.
struct StatusEnds {
  InProcessPair pair;
  Ptr<Status> status = Kiv::make<Status>("status");
  Ptr<Kiv::Entity::KivNboAttrLogSa> sa =
      Kiv::NboAttrLog::mount(status, pair.a()->out());
  Ptr<Info> info = status->infoIs(InfoKey("f.swix", 1));
  StatusEnds() {
    info->filepathIs("old");
    pair.pump();
  }
  Ptr<Info> copyInfo() {
    return copyOf<Status>(pair, "status")->info(InfoKey("f.swix", 1));
  }
};

// A piece must start where the parked one ends and agree on its total: a
// gap, an overlap, a restart or another total is refused, the attribute
// keeps its value, and the string still arrives whole afterwards.
TEST(AttrLogPeerStream, APieceMustContinueTheParkedOne) {
  struct Case {
    char const* name;
    U32 total, offset;
    std::string bytes;
  };
  Case const cases[] = {
      {"a gap", 10, 5, "ef"},
      {"an overlap", 10, 3, "de"},
      {"a restart", 10, 0, "ab"},
      {"another total", 12, 4, "ef"},
      {"past the total", 10, 4, "efghijk"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StatusEnds e;
    EntityId const id = idOn(e.pair, *e.info);
    // filepath (261): four bytes of ten parked.
    EXPECT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 0, "abcd")), 1u);
    EXPECT_EQ(e.pair.b()->openStrings(), 1u);
    EXPECT_THROW(
        feed(e.pair, id, 261, kPlain, Body().piece(c.total, c.offset, c.bytes)),
        Kiv::RangeException);
    EXPECT_EQ(e.copyInfo()->filepath(), "old");
    // The piece that does continue it completes it.
    EXPECT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 4, "efghij")), 1u);
    EXPECT_EQ(e.copyInfo()->filepath(), "abcdefghij");
    EXPECT_EQ(e.pair.b()->openStrings(), 0u);
  }
}

// While a string of the peer's is parked here, this end's own change of
// that attribute is not sent back: the peer's value lands whole and both
// ends hold it. A change of another attribute goes out as ever.
TEST(AttrLogPeerStream, ALocalChangeOfAParkedStringStaysHere) {
  StatusEnds e;
  EntityId const id = idOn(e.pair, *e.info);
  ASSERT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 0, "abcd")), 1u);
  auto const& back = *e.pair.b()->out();
  U32 const before = back.bytesQueued();
  e.copyInfo()->filepathIs("local");
  EXPECT_EQ(back.bytesQueued(), before);
  e.copyInfo()->presenceIs(Info::present);
  EXPECT_GT(back.bytesQueued(), before);
  EXPECT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 4, "efghij")), 1u);
  EXPECT_EQ(e.copyInfo()->filepath(), "abcdefghij");
  e.pair.pump();
  EXPECT_EQ(e.info->filepath(), "old");
  EXPECT_EQ(e.info->presence(), Info::present);
}

// The same for a scalar whose transaction the peer has begun: this end's
// change of it stays here until the peer ends it.
TEST(AttrLogPeerStream, ALocalChangeOfAScalarThePeerHoldsOpenStaysHere) {
  StatusEnds e;
  EntityId const id = idOn(e.pair, *e.info);
  Body begin, end;
  begin.u32(0).u32(0);
  end.u32(2).u32(0);
  ASSERT_EQ(feed(e.pair, id, 262, Kiv::NboAttrLog::kTransactionMarker, begin),
            1u);
  auto const& back = *e.pair.b()->out();
  U32 const before = back.bytesQueued();
  e.copyInfo()->presenceIs(Info::present);
  EXPECT_EQ(back.bytesQueued(), before);
  ASSERT_EQ(feed(e.pair, id, 262, Kiv::NboAttrLog::kTransactionMarker, end),
            1u);
  e.copyInfo()->presenceIs(Info::absent);
  EXPECT_GT(back.bytesQueued(), before);
}

// A member pruned while a piece of its string is parked: what was parked
// goes with it, so when the peer announces it again under the same id its
// values (a batch among them) are taken, and the open-string count is
// exact.
TEST(AttrLogPeerStream, APrunedMemberTakesItsParkedPieceAlong) {
  StatusEnds e;
  EntityId const root = idOn(e.pair, *e.status);
  EntityId const id = idOn(e.pair, *e.info);
  ASSERT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 0, "abcd")), 1u);
  // A resent info collection (258) that leaves the member out.
  Body begin, end;
  begin.u32(0).u32(0);
  end.u32(2).u32(0);
  ASSERT_EQ(feed(e.pair, root, 258, Kiv::NboAttrLog::kTransactionMarker, begin),
            1u);
  ASSERT_EQ(feed(e.pair, root, 258, Kiv::NboAttrLog::kTransactionMarker, end),
            1u);
  ASSERT_FALSE(e.copyInfo());
  EXPECT_EQ(e.pair.b()->openStrings(), 0u);
  // The rest of the old string finds nobody; then the member again.
  EXPECT_EQ(feed(e.pair, id, 261, kPlain, Body().piece(10, 4, "efghij")), 1u);
  Body announce;
  announce.str("f.swix").u32(1).id(id);
  ASSERT_EQ(
      feed(e.pair, root, 258, Kiv::NboAttrLog::kMemberInstantiation, announce),
      1u);
  ASSERT_TRUE(e.copyInfo());
  Body batch;
  batch.u16(261).str("new");
  EXPECT_EQ(feed(e.pair, id, 261, Kiv::NboAttrLog::kValueBatch, batch), 1u);
  EXPECT_EQ(e.copyInfo()->filepath(), "new");
}

// A begin's count only sizes the copy's map: one that is false, however
// large, leaves the resent collection exactly as the peer announced it.
TEST(AttrLogPeerStream, ACollectionsCountIsOnlyAHint) {
  for (U32 const count : {0u, 1u, 1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    StatusEnds e;
    EntityId const root = idOn(e.pair, *e.status);
    EntityId const id = idOn(e.pair, *e.info);
    Body begin, announce, end;
    begin.u32(0).u32(count);
    announce.str("f.swix").u32(1).id(id);
    end.u32(2).u32(0);
    ASSERT_EQ(
        feed(e.pair, root, 258, Kiv::NboAttrLog::kTransactionMarker, begin),
        1u);
    ASSERT_EQ(feed(e.pair, root, 258, Kiv::NboAttrLog::kMemberInstantiation,
                   announce),
              1u);
    ASSERT_EQ(feed(e.pair, root, 258, Kiv::NboAttrLog::kTransactionMarker, end),
              1u);
    auto copy = copyOf<Status>(e.pair, "status");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->infoCount(), 1u);
    ASSERT_TRUE(e.copyInfo());
    EXPECT_EQ(e.copyInfo()->filepath(), "old");
  }
}

// A value batch that ends the transfer acts as a sync-mode 1 message: the
// collection transactions the sync mode 2 began end, and what the peer did
// not announce is pruned, whether or not the batch changes a value.
TEST(AttrLogPeerStream, ASyncedBatchEndsTheCollectionTransactions) {
  for (std::string const dir : {"/same", "/changed"}) {
    SCOPED_TRACE(dir);
    InProcessPair pair;
    auto config = Kiv::make<Config>("config");
    config->extensionsDirIs("/same");
    config->installationIs("one.swix", 1);
    config->installationIs("two.swix", 2);
    auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
    pair.pump();
    auto copy = copyOf<Config>(pair, "config");
    ASSERT_TRUE(copy && copy->installation(1) && copy->installation(2));
    EntityId const root = sa->entityId();
    EntityId const two = idOn(pair, *config->installation(2));
    ASSERT_EQ(feed(pair, root, Kiv::NboAttrLog::kSyncModeAttr, kPlain,
                   Body().u32(Kiv::StreamAdapter::syncModeTransferring)),
              1u);
    Body announce;
    announce.str("two.swix").u32(2).id(two);
    ASSERT_EQ(
        feed(pair, root, 260, Kiv::NboAttrLog::kMemberInstantiation, announce),
        1u);
    Body batch;
    batch.u16(259).str(dir);
    ASSERT_EQ(feed(pair, root, 259, Kiv::NboAttrLog::kValueBatchSynced, batch),
              1u);
    EXPECT_EQ(copy->extensionsDir(), dir);
    EXPECT_FALSE(copy->installation(1));
    EXPECT_TRUE(copy->installation(2));
    auto csa =
        copy->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
    EXPECT_EQ(csa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  }
}

}  // namespace

namespace {

struct Gone : Rpm::NotifieeConst {
  int* count;
  explicit Gone(int* c) : count(c) {}
  void onZeroReferences() override { ++*count; }
};

// After a refused message and the teardown of the pair and both trees,
// nothing the peer made here stays allocated (LeakSanitizer checks the
// rest under asan).
TEST(AttrLogPeerStream, ARefusedStreamLeavesNothingOfThePeerBehind) {
  int gone = 0;
  auto watcher = Kiv::make<Gone>(&gone);
  {
    StatusEnds e;
    e.info->rpmIs("p")->versionIs("1");
    e.pair.pump();
    Ptr<Rpm> copy = e.copyInfo()->rpm("p");
    ASSERT_TRUE(copy);
    watcher->isRegisteredNotifieeIs(true);
    watcher->isWeakReferenceIs(true);
    watcher->notifierIs(copy);
    copy = nullptr;
    EntityId const id = idOn(e.pair, *e.info->rpm("p"));
    // version (260) parked, then a batch for the same entity: refused.
    ASSERT_EQ(feed(e.pair, id, 260, kPlain, Body().piece(10, 0, "abcd")), 1u);
    EXPECT_THROW(feed(e.pair, id, 260, Kiv::NboAttrLog::kValueBatch,
                      Body().u16(259).str("x")),
                 Kiv::RangeException);
    e.pair.b()->close(Kiv::NboAttrLog::EndReason::protocolError,
                      Kiv::String8("refused"));
    e.status->kivReleaseTree();
  }
  EXPECT_EQ(gone, 1);
}

// A member that arrives with its values keeps its strings, its name among
// them, in one block; a change that grows one afterwards takes the heap,
// and a string held past its member's deletion stays whole.
TEST(AttrLogPeerStream, AMembersStringsShareABlockAndLiveByTheirCounts) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  auto info = status->infoIs(InfoKey("f.swix", 1));
  std::string const summary(40, '\xe9');  // not UTF-8
  for (int i = 0; i < 3; ++i) {
    auto r = info->rpmIs(Kiv::Name(("p" + std::to_string(i)).c_str()));
    r->versionIs("1.0");
    r->summaryIs(summary);
  }
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  pair.pump();
  auto copy = copyOf<Status>(pair, "status");
  ASSERT_TRUE(copy);
  auto copyInfo = copy->info(InfoKey("f.swix", 1));
  ASSERT_TRUE(copyInfo);
  ASSERT_EQ(copyInfo->rpmCount(), 3u);
  auto const blockOf = [](Kiv::String8 const& s) {
    auto const* d = s.data();
    std::size_t const units = d ? d->roomUnits() : 0;
    return units ? reinterpret_cast<char const*>(d) -
                       units * Kiv::StringRoom::kUnit
                 : nullptr;
  };
  auto r = copyInfo->rpm(Kiv::Name("p1"));
  ASSERT_TRUE(r);
  char const* block = blockOf(Kiv::String8(r->name()));
  EXPECT_TRUE(block);
  EXPECT_EQ(blockOf(r->version()), block);
  EXPECT_EQ(blockOf(r->summary()), block);
  Kiv::String8 const held = r->summary();
  Kiv::String8 const oldVersion = r->version();

  std::string const longer(300, 'v');
  info->rpm(Kiv::Name("p1"))->versionIs(longer);
  pair.pump();
  EXPECT_EQ(r->version().view(), longer);
  EXPECT_FALSE(blockOf(r->version()));
  EXPECT_EQ(oldVersion.view(), "1.0");

  r = nullptr;
  ASSERT_TRUE(info->rpmDel(Kiv::Name("p1")));
  pair.pump();
  EXPECT_FALSE(copyInfo->rpm(Kiv::Name("p1")));
  EXPECT_EQ(held.view(), summary);
  EXPECT_EQ(oldVersion.view(), "1.0");
  auto other = copyInfo->rpm(Kiv::Name("p2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->summary().view(), summary);
}

}  // namespace
