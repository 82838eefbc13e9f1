// The input rules message by message: forged frames into the end that holds
// the copies (peer-change path), and the re-announce path called with a
// stream of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"
#include "Kiv/MsgChannel.h"
#include "tests/support/attrlog_decoder.h"

namespace {

using namespace Extension;
using Kiv::EntityId;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::InProcessPair;
using Kiv::NboAttrLog::MsgHeader;
using OutPtr = Ptr<Kiv::NboAttrLog::Out>;
using Sab = Kiv::Entity::KivNboAttrLogSa;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
namespace F = Kiv::SaFlag;
using Write = std::function<void(OutPtr const&)>;

// frame() puts these tokens around each payload, so the bodies passed to it write values only.
// Each token takes two bytes, which the offsets and lengths computed below rely on.
constexpr auto T1 = Kiv::Connection::Out::kPayloadBegin;
constexpr auto T3 = Kiv::Connection::Out::kPayloadEnd;

// One frame written with the framework's writers.
std::vector<Kiv::U8> frame(MsgHeader const& h, Write const& body) {
  // Uses an Out of its own, so a forged frame leaves no trace in the queue of either connection.
  // The bytes are copied out before that Out goes away.
  auto o = Kiv::make<Kiv::NboAttrLog::Out>(1u << 20);
  o->nextHeaderIs(h);
  o << T1;
  body(o);
  o << T3;
  auto r = o->ready();
  return {r.begin(), r.end()};
}

// Kind 0 stands for an ordinary value message. With a negated attribute id the same header makes a
// deletion, as in MemberRules.
MsgHeader plain(EntityId id, Kiv::AttributeId a) { return {id, a, 1, 0, 0, 0}; }
// The payload of a marker is two U32 values. The first is 0 to begin, 1 to abort and 2 to end a
// transaction.
MsgHeader marker(EntityId id, Kiv::AttributeId a) {
  return {id, a, 1, 0, Kiv::NboAttrLog::kTransactionMarker, 0};
}

// a owns a Config and a Status; b holds the copies. Frames go into b as if
// a had sent them.
struct Copies : ::testing::Test {
  // Declared first and so destroyed last, after the adapters and entities that are mounted on it.
  InProcessPair pair;
  Ptr<Config> config = Kiv::make<Config>("config");
  Ptr<Status> status = Kiv::make<Status>("status");
  Ptr<Sab> sc, ss;
  Ptr<Config> cb;
  Ptr<Status> sb;

  // Builds the owner's tree on a and lets the pump create the copies on b, so the tests start from
  // a finished initial transfer. Both rpms are also in installedRpm, which gives the reference
  // tests two entries to tell apart.
  void SetUp() override {
    config->installationIs("a.swix", 1);
    config->installationIs("b.swix", 2);
    auto info = status->infoIs(InfoKey("a.swix", 1));
    info->rpmIs("p")->descriptionIs("old");
    info->rpmIs("q");
    info->installedRpmIs(info->rpm("p"));
    info->installedRpmIs(info->rpm("q"));
    sc = Kiv::NboAttrLog::mount(config, pair.a()->out());
    ss = Kiv::NboAttrLog::mount(status, pair.a()->out());
    pair.pump();
    // The copies are found by name in b's root directory. A missing or differently typed entity
    // casts to null and is caught by the assertion below, which keeps the test body from running.
    cb = Ptr<Config>(
        dynamic_cast<Config*>(pair.b()->rootDir()->entity("config").ptr()));
    sb = Ptr<Status>(
        dynamic_cast<Status*>(pair.b()->rootDir()->entity("status").ptr()));
    ASSERT_TRUE(cb && sb);
  }

  Demuxer& b() { return *pair.b(); }
  // Gives the id under which b knows the copy. The adapter is dereferenced unchecked, so e must be
  // on b's log. For a member held bare the lookup makes an adapter.
  template <class E>
  EntityId idOf(Ptr<E> const& e) {
    return e->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()))
        ->entityId();
  }
  template <class E>
  typename E::KivNboAttrLogSa* saOf(Ptr<E> const& e) {
    return dynamic_cast<typename E::KivNboAttrLogSa*>(
        e->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()))
            .ptr());
  }
  // Feeds one frame into b and processes it at once. A failed assertion in here leaves only this
  // function, and the calling test goes on.
  void send(MsgHeader const& h, Write const& body) {
    auto bytes = frame(h, body);
    ASSERT_EQ(b().in()->receive(bytes.data(), static_cast<U32>(bytes.size())),
              bytes.size());
    b().processInput();
  }
  Ptr<Info> infoB() { return sb->info(InfoKey("a.swix", 1)); }
  // Holds member m bare under id again, as after its values came.
  void bare(Ptr<InstallationConfig> const& m, EntityId id) {
    // The adapter has to leave both the entity and its reactor slot before the id can be
    // registered again. The remount to null frees the slot, and dropping the last reference here
    // lets the adapter go.
    auto sa = m->kivNboAttrLogSaDel(Ptr<Kiv::NboAttrLog::Out const>(b().out()));
    ASSERT_TRUE(sa);
    sa->doRemountSelf(nullptr);
    sa = nullptr;
    b().reactorBareIs(id, m);
  }
};

// Records each callback with the value seen at that moment, so one notification for a whole string
// can be told from one per piece.
struct RpmCalls : Rpm::Notifiee {
  std::vector<std::string> descriptions;
  void onDescription() override {
    descriptions.push_back(notifier()->description().stdString());
  }
};

TEST_F(Copies, AStringInThreePiecesIsAppliedOnceWhole) {
  Ptr<Rpm> rb = infoB()->rpm("p");
  auto calls = Kiv::make<RpmCalls>();
  calls->isRegisteredNotifieeIs(true);
  calls->notifierIs(rb);
  EntityId const id = idOf(rb);
  std::string const text = "one-two-three";
  // The 13 characters are cut as "one-", "two-" and "three", hence 5 instead of 4 bytes for the
  // piece at offset 8.
  for (U32 off : {0u, 4u, 8u}) {
    U32 const n = off == 8 ? 5 : 4;
    // A piece of n bytes: a frame with room for exactly that much.
    auto o = Kiv::make<Kiv::NboAttrLog::Out>(1u << 16);
    o->nextHeaderIs(plain(id, 264));
    o << T1;
    // The string is cut off after this piece and the cursor starts at its offset, so the writer
    // emits exactly n bytes. The total it writes is then too short for the first two pieces: 4 and
    // 8 instead of 13.
    Kiv::String8 const head(text.substr(0, off + n).c_str());
    Kiv::StringCursor part{head, off};
    o->putPiece(part);
    o << T3;
    auto r = o->ready();
    std::vector<Kiv::U8> bytes(r.begin(), r.end());
    // Patch the piece's total (tag, total, offset, n) to the whole length.
    std::size_t const at = 4 + Kiv::NboAttrLog::kHeaderSize + 2;
    ASSERT_EQ(bytes[at], Kiv::Wire::kPiece);
    Kiv::Wire::putBig(&bytes[at + 1], text.size(), 4);
    b().in()->receive(bytes.data(), static_cast<U32>(bytes.size()));
    b().processInput();
    bool const last = off == 8;
    // The flow-in holds the partial string between frames. It has to exist after the first two
    // pieces and be gone once the third completes the text.
    EXPECT_EQ(b().flowIn(id) != nullptr, !last) << off;
  }
  EXPECT_EQ(calls->descriptions, std::vector<std::string>{text});
  EXPECT_EQ(b().openStrings(), 0u);
}

TEST_F(Copies, ValueRules) {
  Ptr<Info> ib = infoB();
  EntityId const iid = idOf(ib);
  struct Case {
    char const* what;
    MsgHeader h;
    Write body;
    std::function<void()> check;
  };
  // The counters run on over the life of the demuxer, so the checks compare with the values read
  // here. The two cases that raise the ignored count expect 1 and then 2 more, which ties them to
  // their order.
  U64 const unknown = b().unknownEnums();
  U64 const ignored = b().ignoredMessages();
  Case const cases[] = {
      {"an empty string without flow-in", plain(iid, 261), [](OutPtr const&) {},
       [&] { EXPECT_EQ(ib->filepath(), ""); }},
      {"an unknown enumeration number is counted and kept", plain(iid, 266),
       [](OutPtr const& o) { o << 7; },
       [&] {
         EXPECT_EQ(b().unknownEnums(), unknown + 1);
         // The number is stored although it has no enumerator, so a peer that knows more values
         // than this end loses nothing.
         EXPECT_EQ(static_cast<U32>(ib->format()), 7u);
       }},
      {"a bool", plain(idOf(cb->installation(1)), 260),
       [](OutPtr const& o) { o << true; },
       [&] { EXPECT_TRUE(cb->installation(1)->force()); }},
      {"an U64", plain(idOf(ib->rpm("q")), 267),
       [](OutPtr const& o) { o << (Kiv::U64{1} << 40); },
       [&] { EXPECT_EQ(ib->rpm("q")->installedSize(), Kiv::U64{1} << 40); }},
      {"a key attribute goes to the framework", plain(idOf(ib->rpm("q")), 258),
       [](OutPtr const& o) { o << Kiv::String8("x"); },
       [&] { EXPECT_EQ(b().ignoredMessages(), ignored + 1); }},
      {"an envelope without a known id goes to the framework", plain(iid, 144),
       [](OutPtr const& o) {
         // This is 5 less than in the envelope of MemberRules, because the list holds one tagged
         // int instead of two. The info does not handle the listed id 7, so the message is passed
         // on and counted.
         o->putU16(11);
         o->putU16(0);
         o << 7 << 0u;
       },
       [&] { EXPECT_EQ(b().ignoredMessages(), ignored + 2); }},
  };
  // Gives the path a value first, so that the first case shows the empty payload clearing it.
  ib->filepathIs("set");
  // Read after filepathIs(), so whatever that local change queued does not count against the
  // messages applied below.
  U32 const queued = pair.b()->out()->bytesQueued();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    send(c.h, c.body);
    c.check();
  }
  // None of it went back to a.
  EXPECT_EQ(pair.b()->out()->bytesQueued(), queued);
}

TEST_F(Copies, MemberRules) {
  EntityId const cid = idOf(cb);
  // Keeps the low bits of id 1 and puts 999 above them: 3996 | 1 is 3997. Steps of 4 then give
  // further ids of the same form, 4001 and 4005, well away from those the fixture hands out.
  EntityId const fresh((EntityId(1).value()) | (999u << 2));
  struct Case {
    char const* what;
    MsgHeader h;
    Write body;
    std::function<void()> check;
  };
  Case const cases[] = {
      {"a new member takes the peer's id",
       {cid, 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) { o << Kiv::String8("c.swix") << 3u << fresh; },
       [&] {
         ASSERT_TRUE(cb->installation(3));
         EXPECT_EQ(idOf(cb->installation(3)), fresh);
         // The peer's id must also lead back to the new member, or later messages for it would
         // find no receiver.
         EXPECT_EQ(b().reactor(fresh)->kivNotifierEntity(),
                   cb->installation(3).ptr());
       }},
      {"the envelope picks 260 past 7 and drops one U32", plain(cid, 144),
       [&](OutPtr const& o) {
         // id list: U16, U16, int 7, int 260 -> ends at 4 + 5 + 5 bytes
         // after the payload start (each value has its tag).
         o->putU16(16);
         o->putU16(0);
         o << 7 << 260;
         // The value that the envelope drops. Without it the reader would take the file name for
         // that U32.
         o << 0u;
         o << Kiv::String8("d.swix") << 4u << EntityId(fresh.value() + 4);
       },
       [&] {
         ASSERT_TRUE(cb->installation(4));
         EXPECT_EQ(cb->installation(4)->filename(), "d.swix");
       }},
      {"a key held by another file is replaced",
       {cid, 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) {
         o << Kiv::String8("other.swix") << 1u << EntityId(fresh.value() + 8);
       },
       [&] {
         // Key 1 belonged to a.swix. A member cannot change its file, so the old one is replaced,
         // and the new one takes the id from the message instead of inheriting the old id.
         ASSERT_TRUE(cb->installation(1));
         EXPECT_EQ(cb->installation(1)->filename(), "other.swix");
         EXPECT_EQ(idOf(cb->installation(1)), EntityId(fresh.value() + 8));
       }},
      {"a deletion", plain(cid, -260), [](OutPtr const& o) { o << 2u; },
       [&] { EXPECT_FALSE(cb->installation(2)); }},
  };
  // The cases touch the keys 3, 4, 1 and 2 in turn, so none depends on what another left behind.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    send(c.h, c.body);
    c.check();
  }
  // Members created, replaced and deleted on the peer's word are not sent back to it.
  EXPECT_EQ(pair.b()->out()->bytesQueued(), 0u);
}

TEST_F(Copies, AnExistingMemberAnnouncedAgainIsUnmarkedAndKeepsItsId) {
  auto inst = cb->installation(1);
  EntityId const id = idOf(inst);
  auto* msa = saOf(inst);
  // Sets by hand both marks that an announcement has to clear. Left in place, the first would get
  // the member pruned at the end of the next transaction.
  msa->flagIs(F::isAwaitingResync, true);
  inst->kivMarkedForDeletionIs(true);
  send({idOf(cb), 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) { o << Kiv::String8("a.swix") << 1u << id; });
  // File and index match the existing member, so it is kept as the same object and references to
  // it stay valid.
  EXPECT_EQ(cb->installation(1).ptr(), inst.ptr());
  EXPECT_FALSE(msa->hasFlag(F::isAwaitingResync));
  EXPECT_FALSE(inst->kivMarkedForDeletion());
}

TEST_F(Copies, BadInputRaisesBeforeAnythingChanges) {
  // The dump covers both copied trees, so a partial change anywhere in them shows up after a
  // failed message.
  std::string const before = Kiv::canonicalDump(*cb) + Kiv::canonicalDump(*sb);
  struct Case {
    char const* what;
    MsgHeader h;
    Write body;
  };
  Case const cases[] = {
      {"a member with an unassigned id",
       {idOf(cb), 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [](OutPtr const& o) {
         // The low bits of 4 are zero, unlike those of the ids made in MemberRules, and it counts
         // as unassigned. The member must not be created before this is found out.
         o << Kiv::String8("z.swix") << 9u << EntityId(4);
       }},
      {"a value of the wrong type", plain(idOf(cb->installation(1)), 260),
       [](OutPtr const& o) { o << 5u; }},
      {"a reference to an entity of another type", plain(idOf(infoB()), 269),
       [&](OutPtr const& o) { o << idOf(cb); }},
      {"a reference to nothing", plain(idOf(infoB()), 269),
       [](OutPtr const& o) { o << EntityId(0); }},
      {"an unknown sync mode", plain(idOf(cb), 135),
       [](OutPtr const& o) { o << 9u; }},
      {"an unknown connection message",
       plain(Kiv::NboAttrLog::kConnectionEntityId, 150), [](OutPtr const&) {}},
      {"a declaration of an unknown type",
       plain(Kiv::NboAttrLog::kConnectionEntityId, 136),
       [](OutPtr const& o) {
         // The type has to be written in its own section, where the declaration's reader looks for
         // it.
         o->currentPayloadSectionIs(Kiv::NboAttrLog::Out::kTypeSection);
         o << Kiv::TypeId(Kiv::Name("No::Such"));
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = frame(c.h, c.body);
    // Does not go through send(), because processInput() is expected to throw and the exception
    // has to be caught right here.
    b().in()->receive(bytes.data(), static_cast<U32>(bytes.size()));
    EXPECT_ANY_THROW(b().processInput());
    // A bad message costs only itself: the connection stays open and the rest of the input can
    // still be read.
    EXPECT_TRUE(b().isOpen());
    EXPECT_EQ(Kiv::canonicalDump(*cb) + Kiv::canonicalDump(*sb), before);
  }
  // The stream goes on with the next frame.
  send(plain(idOf(cb), 259), [](OutPtr const& o) {
    Kiv::StringCursor c{Kiv::String8("/after"), 0};
    o << c;
  });
  EXPECT_EQ(cb->extensionsDir(), "/after");
}

TEST_F(Copies, EntryChecksOfThePeerPath) {
  auto* sa = saOf(cb);
  // Makes the adapter look as if it were in the middle of applying another change, which the entry
  // check has to refuse.
  sa->flagIs(F::isApplyingPeerChange, true);
  auto bytes = frame(plain(idOf(cb), 259), [](OutPtr const& o) {
    Kiv::StringCursor c{Kiv::String8("/x"), 0};
    o << c;
  });
  b().in()->receive(bytes.data(), static_cast<U32>(bytes.size()));
  try {
    b().processInput();
    ADD_FAILURE();
  } catch (Kiv::InternalException const& e) {
    EXPECT_EQ(e.message(), "entity reactor is already active");
  }
  // The refused call leaves the flag as it found it, since it belongs to the change already under
  // way. The test therefore clears it by hand.
  EXPECT_TRUE(sa->hasFlag(F::isApplyingPeerChange));
  sa->flagIs(F::isApplyingPeerChange, false);
  // Still equal to the owner's value, so "/x" was refused before it reached the entity.
  EXPECT_EQ(cb->extensionsDir(), config->extensionsDir());

  // No caller stream and no log: nothing at all.
  auto lone = Kiv::make<Config>("lone");
  // Built directly and not through the entity, with neither a log nor a parent adapter, to reach
  // the handler's earliest return.
  auto loneSa = Ptr<Config::KivNboAttrLogSa>::adopt(
      new Config::KivNboAttrLogSa(Bits(), lone, 0, nullptr, nullptr));
  loneSa->handleAttrDeserialization(259, 0, 0, nullptr);
  EXPECT_FALSE(loneSa->hasFlag(F::isApplyingPeerChange));
}

// The re-announce path: a stream of the caller's, values read and dropped,
// the adapter's own output handler writes the current state.
TEST_F(Copies, ReannounceWritesTheCurrentStateAndChangesNothing) {
  auto inst = cb->installation(1);
  auto* isa = saOf(inst);
  // Passing a stream explicitly is what selects this path. In the tests above the adapter reads
  // from the input of its connection.
  auto in = Kiv::make<Kiv::NboAttrLog::In>();
  auto bytes =
      frame(plain(idOf(inst), 260), [](OutPtr const& o) { o << true; });
  in->receive(bytes.data(), static_cast<U32>(bytes.size()));
  MsgHeader h;
  ASSERT_TRUE(in->nextHeader(h));
  // Steps over the begin token, as the demuxer would before it calls the handler.
  in->nextToken();
  // The length passed covers the values only, hence the 2 bytes less for the end token.
  isa->handleAttrDeserialization(260, 0, in->bytesLeft() - 2, in);
  // The frame said true, yet the copy keeps false: on this path the value read is thrown away.
  EXPECT_FALSE(inst->force());
  EXPECT_EQ(in->bytesLeft(), 2u);  // the bool was read
  attrlogtest::Decoder dec;
  // Moves b's output to a without processing it, so the decoder can read the raw message from a's
  // input.
  pair.transfer(*pair.b());
  auto got = dec.read(*pair.a()->in());
  ASSERT_EQ(got.size(), 1u);
  // The answer holds the copy's own value, false, and not the true that came in.
  EXPECT_EQ(got[0], attrlogtest::valueMsg(idOf(inst), 260, false));

  // A string reads nothing; a reference naming nothing is counted.
  auto in2 = Kiv::make<Kiv::NboAttrLog::In>();
  auto s = frame(plain(idOf(cb), 259), [](OutPtr const& o) {
    Kiv::StringCursor c{Kiv::String8("zz"), 0};
    o << c;
  });
  auto r = frame(plain(idOf(infoB()), 269),
                 [](OutPtr const& o) { o << EntityId(0x7FF1); });
  in2->receive(s.data(), static_cast<U32>(s.size()));
  in2->receive(r.data(), static_cast<U32>(r.size()));
  ASSERT_TRUE(in2->nextHeader(h));
  in2->nextToken();
  U32 const left = in2->bytesLeft();
  saOf(cb)->handleAttrDeserialization(259, 0, left - 2, in2);
  // The string handler leaves its payload in the stream. The nextHeader() that follows still finds
  // the second frame, so unread bytes do no harm.
  EXPECT_EQ(in2->bytesLeft(), left);
  ASSERT_TRUE(in2->nextHeader(h));
  in2->nextToken();
  U64 const ignored = b().ignoredMessages();
  saOf(infoB())->handleAttrDeserialization(269, 0, in2->bytesLeft() - 2, in2);
  // An id that leads nowhere is only counted here, whereas the bad references sent along the
  // peer-change path raise.
  EXPECT_EQ(b().ignoredMessages(), ignored + 1);
}

// ---- Transactions

TEST_F(Copies, ACollectionTransactionPrunesWhatThePeerDidNotConfirm) {
  EntityId const cid = idOf(cb);
  auto one = cb->installation(1), two = cb->installation(2);
  EntityId const twoId = idOf(two);
  // The begin marks each member the copy holds. The marks are the only record of what the peer has
  // yet to confirm.
  send(marker(cid, 260), [](OutPtr const& o) { o << 0u << 0u; });
  EXPECT_TRUE(saOf(one)->hasFlag(F::isAwaitingResync));
  EXPECT_TRUE(saOf(two)->hasFlag(F::isAwaitingResync));
  send({cid, 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) { o << Kiv::String8("b.swix") << 2u << twoId; });
  // Announcing the member again confirms it and takes its mark away, which protects it from the
  // pruning at the end.
  EXPECT_FALSE(saOf(two)->hasFlag(F::isAwaitingResync));
  // An abort deletes nothing and leaves the marks.
  send(marker(cid, 260), [](OutPtr const& o) { o << 1u << 0u; });
  EXPECT_TRUE(cb->installation(1));
  EXPECT_TRUE(saOf(one)->hasFlag(F::isAwaitingResync));
  // Looks at the change from inside the callback, because peerChange() describes the change being
  // applied at that moment. isResync tells a pruned member from one the peer deleted explicitly.
  struct Seen : Config::Notifiee {
    std::vector<U32> deleted;
    bool prune = false;
    void onInstallation(U32 i) override {
      deleted.push_back(i);
      auto const* pc = Kiv::NboAttrLog::peerChange();
      prune = pc && pc->isResync;
    }
  };
  auto seen = Kiv::make<Seen>();
  seen->isRegisteredNotifieeIs(true);
  seen->notifierIs(cb);
  // No new begin comes before this end. The mark that survived the abort is enough, so member 1
  // goes and the confirmed member 2 stays.
  send(marker(cid, 260), [](OutPtr const& o) { o << 2u << 0u; });
  EXPECT_FALSE(cb->installation(1));
  EXPECT_TRUE(cb->installation(2));
  EXPECT_EQ(seen->deleted, std::vector<U32>{1});
  EXPECT_TRUE(seen->prune);
  EXPECT_EQ(pair.b()->out()->bytesQueued(), 0u);  // not written back
  // Closing the transaction also has to release the flow-in that the begin opened.
  EXPECT_EQ(b().flowIn(cid), nullptr);
}

// The same over members the copy holds bare: the pass marks them where an
// adapter keeps its flag and makes no adapter for it; an abort leaves the
// marks; the end prunes the member the peer did not confirm and lets go of
// its slot, and keeps the confirmed one, which still hears the peer.
TEST_F(Copies, ACollectionTransactionOverBareMembersPrunesTheUnconfirmed) {
  EntityId const cid = idOf(cb);
  auto one = cb->installation(1), two = cb->installation(2);
  // Reads the ids from the entities themselves. idOf() would give the members adapters and so
  // destroy the state under test.
  EntityId const oneId(one->kivBareId()), twoId(two->kivBareId());
  ASSERT_TRUE(oneId.isAssigned() && twoId.isAssigned());
  ASSERT_EQ(b().reactor(oneId), nullptr);
  // The count includes bare slots as well as adapters, which is why pruning the bare member lowers
  // it by one at the end.
  std::size_t const slots = b().reactorCount();
  // The first round aborts and the second ends. Both run on the same members, so the second begin
  // meets a mark left over from the first.
  for (U32 end : {1u, 2u}) {
    SCOPED_TRACE(end == 1 ? "abort" : "end");
    send(marker(cid, 260), [](OutPtr const& o) { o << 0u << 0u; });
    for (auto const& [m, id] : {std::pair{one, oneId}, std::pair{two, twoId}}) {
      // Still no adapter after the begin: the mark sits on the entity, and its id and slot are
      // untouched.
      EXPECT_EQ(b().reactor(id), nullptr);
      EXPECT_TRUE(m->kivBareAwaitingResync());
      EXPECT_EQ(m->kivBareId(), id.value());
      EXPECT_EQ(b().entityAt(id), m.ptr());
    }
    send({cid, 260, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
         [&](OutPtr const& o) { o << Kiv::String8("b.swix") << 2u << twoId; });
    // The announcement has given this member an adapter, so its flag is now looked up there and no
    // longer on the entity.
    EXPECT_FALSE(saOf(two)->hasFlag(F::isAwaitingResync));
    send(marker(cid, 260), [end](OutPtr const& o) { o << end << 0u; });
    EXPECT_EQ(cb->installation(2), two);
    if (end == 1) {
      EXPECT_EQ(cb->installation(1), one);
      EXPECT_TRUE(one->kivBareAwaitingResync());
      EXPECT_EQ(b().reactorCount(), slots);
      // The next transaction takes the member back as its pass found it.
      bare(two, twoId);
    }
  }
  EXPECT_FALSE(cb->installation(1));
  // The pruned member's id must lead nowhere, or a late message for it would reach an entity that
  // is gone from the collection.
  EXPECT_EQ(b().entityAt(oneId), nullptr);
  EXPECT_EQ(b().entityAt(twoId), two.ptr());
  EXPECT_EQ(b().reactorCount(), slots - 1);
  EXPECT_EQ(pair.b()->out()->bytesQueued(), 0u);  // not written back
  // Changes the owner's member after the pruning, to show that the slot kept for the confirmed
  // copy still delivers.
  config->installation(2)->forceIs(true);
  pair.pump();
  EXPECT_TRUE(two->force());
}

TEST_F(Copies, MembersWithoutAdapterAndUnconfirmedReferencesGo) {
  Ptr<Info> ib = infoB();
  EntityId const iid = idOf(ib);
  ib->newRpm("local");  // no adapter on this log, never marked
  send(marker(iid, 268), [](OutPtr const& o) { o << 0u << 0u; });
  // Both rpms known to the peer are confirmed, so "local" is the only one left for the end to
  // remove. Having no adapter on this log counts as unconfirmed even without a mark.
  send({iid, 268, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) { o << Kiv::String8("p") << idOf(ib->rpm("p")); });
  send({iid, 268, 1, 0, Kiv::NboAttrLog::kMemberInstantiation, 0},
       [&](OutPtr const& o) { o << Kiv::String8("q") << idOf(ib->rpm("q")); });
  send(marker(iid, 268), [](OutPtr const& o) { o << 2u << 0u; });
  EXPECT_FALSE(ib->rpm("local"));
  EXPECT_TRUE(ib->rpm("p") && ib->rpm("q"));

  send(marker(iid, 269), [](OutPtr const& o) { o << 0u << 0u; });
  // A reference is confirmed by an ordinary value message with the rpm's id, not by an
  // announcement, since this collection does not own its members.
  send(plain(iid, 269), [&](OutPtr const& o) { o << idOf(ib->rpm("q")); });
  send(marker(iid, 269), [](OutPtr const& o) { o << 2u << 0u; });
  EXPECT_FALSE(ib->installedRpm("p"));
  EXPECT_TRUE(ib->installedRpm("q"));
}

TEST_F(Copies, StringMarkers) {
  Ptr<Rpm> rb = infoB()->rpm("p");
  EntityId const id = idOf(rb);
  // A first piece of a longer string, then the end marker: dropped.
  auto bytes = frame(plain(id, 264), [](OutPtr const& o) {
    Kiv::StringCursor c{Kiv::String8("abc"), 0};
    o << c;
  });
  // Overwrites the piece's total with 10 while only the 3 bytes of "abc" follow, so the string
  // stays open and waits for 7 more. The index is the byte after the piece's tag.
  Kiv::Wire::putBig(&bytes[4 + Kiv::NboAttrLog::kHeaderSize + 3], 10, 4);
  b().in()->receive(bytes.data(), static_cast<U32>(bytes.size()));
  b().processInput();
  ASSERT_NE(b().flowIn(id), nullptr);
  send(marker(id, 264), [](OutPtr const& o) { o << 2u << 0u; });
  EXPECT_EQ(b().flowIn(id), nullptr);
  // The unfinished text never reached the entity, so the description from the fixture is still
  // there.
  EXPECT_EQ(rb->description(), "old");
  EXPECT_EQ(b().openStrings(), 0u);
  // An end for a string without flow-in, and any marker of an
  // InstallationConfig, change nothing.
  send(marker(id, 264), [](OutPtr const& o) { o << 2u << 0u; });
  send(marker(idOf(cb->installation(1)), 260),
       [](OutPtr const& o) { o << 0u << 0u; });
  EXPECT_EQ(b().flowIn(idOf(cb->installation(1))), nullptr);
  // A begin while the adapter's sync mode is being updated opens nothing.
  auto* sa = saOf(rb);
  // Set by hand around a direct call to the handler. With the flag up a begin must be passed over,
  // so no flow-in appears that an end would have to close.
  sa->flagIs(F::isSyncModeUpdating, true);
  sa->handleAttrTransaction(264, Kiv::StreamAdapter::attrTransactionBegin, 0);
  sa->flagIs(F::isSyncModeUpdating, false);
  EXPECT_EQ(b().flowIn(id), nullptr);
}

// ---- The framework around the input side

TEST(AttrLogDemuxers, RegisterUniquelyAndIterateAttributeLogDemuxersOnly) {
  // The manager is shared by the whole process, so the counts are compared with what was
  // registered before and not with fixed numbers.
  auto& m = Kiv::globalNboAttrLogDemuxerManager();
  U32 const before = m.demuxerCount();
  {
    InProcessPair one, two;
    // Each pair registers one demuxer per end, so two pairs add 4.
    EXPECT_EQ(m.demuxerCount(), before + 4);
    EXPECT_NE(one.a()->name(), two.a()->name());
    EXPECT_EQ(m.demuxer(two.b()->name()), two.b().ptr());
    U32 seen = 0;
    for (auto it = m.nboDemuxerIterator(); it; ++it) ++seen;
    EXPECT_EQ(seen, m.demuxerCount());
    // Cutting a pair takes its two demuxers out at once, while the pair object still exists. The
    // other two leave with the scope.
    one.cut();
    EXPECT_EQ(m.demuxerCount(), before + 2);
  }
  EXPECT_EQ(m.demuxerCount(), before);
}

// Turns each hook into one line of text, so a test can compare what was reported and in which
// order.
struct Audit : Kiv::MsgChannel::Constrainer {
  std::vector<std::string> log;
  void onMode(Demuxer& d, EntityId e, Kiv::AttributeId a,
              Kiv::MsgChannel::Mode m) override {
    log.push_back(d.name().stdString() + " " + std::to_string(e.value()) + "/" +
                  std::to_string(a) + " mode " + std::to_string(m));
  }
  void onDeserializing(Demuxer& d, EntityId id, Kiv::Entity* parent) override {
    log.push_back(d.name().stdString() + " new " + std::to_string(id.value()) +
                  " under " + parent->name().stdString());
  }
};

TEST(AttrLogDemuxers, AConstrainerHearsWhatItsConnectionApplies) {
  InProcessPair pair;
  auto audit = Kiv::make<Audit>();
  pair.b()->constrainerIs(audit);
  auto config = Kiv::make<Config>("config");
  auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
  pair.pump();
  // Drops what the initial transfer reported, so the log starts with the two changes made next.
  audit->log.clear();
  config->extensionsDirIs("/d");
  auto inst = config->installationIs("a.swix", 1);
  pair.pump();
  EntityId const cid = sa->entityId();
  EntityId const iid =
      inst->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.a()->out()))
          ->entityId();
  std::string const c = std::to_string(cid.value());
  std::string const i = std::to_string(iid.value());
  // For the new member, its creation is reported before the attribute 260 that caused it: the
  // entity is built while the collection's message is being applied.
  std::vector<std::string> const want{
      pair.b()->name().stdString() + " " + c + "/259 mode 1",
      pair.b()->name().stdString() + " new " + i + " under config",
      pair.b()->name().stdString() + " " + c + "/260 mode 1",
  };
  // Has to be fatal, since the comparison below takes the first three entries without checking
  // again.
  ASSERT_GE(audit->log.size(), want.size());
  EXPECT_EQ(
      std::vector<std::string>(audit->log.begin(), audit->log.begin() + 3),
      want);
  // The member's own initial transfer ends with its sync-mode report.
  EXPECT_EQ(audit->log.back(),
            pair.b()->name().stdString() + " " + i + "/135 mode 3");
}

// Where an adapter keeps its message channel: a host's own, given at
// creation, and the connection's entry, which the copies take. Each must
// reach the members, survive a move to another log and go when cleared.
TEST(AttrLogDemuxers, AnAdaptersMessageChannelReachesItsMembersAndStays) {
  using OutC = Ptr<Kiv::NboAttrLog::Out const>;
  InProcessPair pair, other;
  auto audit = Kiv::make<Audit>();
  pair.b()->constrainerIs(audit);
  auto host = Kiv::make<Audit>();  // any counted object serves as a tag
  auto config = Kiv::make<Config>("config");
  // Exists before the adapter is made, so it gets the channel through the initial transfer, while
  // b.swix below gets it as a member added later.
  auto inst = config->installationIs("a.swix", 1);
  // Creates the adapter directly, because the host's channel is passed as the last argument here.
  // The steps a mount would take then have to be called by hand, in this order.
  Ptr<Sab> sa =
      config->kivNboAttrLogSaIs(Bits(), 0, pair.a()->out(), host.ptr());
  EXPECT_EQ(sa->msgChannel(), host.ptr());
  sa->kivOnInit();  // as a mount does, with a channel of the host's
  sa->doSerializeOrphan();
  config->installationIs("b.swix", 2);
  pair.pump();
  for (auto it = config->installationIter(); it; ++it) {
    Ptr<Sab> msa = it->kivNboAttrLogSa(OutC(pair.a()->out()));
    ASSERT_TRUE(msa) << it->filename().stdString();
    EXPECT_EQ(msa->msgChannel(), host.ptr()) << it->filename().stdString();
  }
  // The copies hold the receiving connection's entry.
  auto* copy =
      dynamic_cast<Config*>(pair.b()->rootDir()->entity("config").ptr());
  ASSERT_TRUE(copy);
  Kiv::PtrInterface* const entry = pair.b()->msgChannelEntry();
  ASSERT_TRUE(entry);
  Ptr<Sab> csa = copy->kivNboAttrLogSa(OutC(pair.b()->out()));
  ASSERT_TRUE(csa);
  // The copies were created by b while it applied the peer's messages, and took the channel from
  // that connection without a call from the test.
  EXPECT_EQ(csa->msgChannel(), entry);
  EXPECT_EQ(csa->msgChannelEntry(), entry);
  for (auto it = copy->installationIter(); it; ++it)
    EXPECT_EQ(it->kivNboAttrLogSa(OutC(pair.b()->out()))->msgChannel(), entry)
        << it->filename().stdString();
  // Moved to a connection without a constrainer, each keeps what it had.
  csa->doRemountSelf(other.b()->out());
  EXPECT_EQ(csa->msgChannel(), entry);
  sa->doRemountSelf(other.a()->out());
  EXPECT_EQ(sa->msgChannel(), host.ptr());
  // A move keeps the channel, so an explicit null is what removes it.
  sa->msgChannelIs(nullptr);
  EXPECT_EQ(sa->msgChannel(), nullptr);
  csa->msgChannelIs(nullptr);
  EXPECT_EQ(csa->msgChannelEntry(), nullptr);
}

TEST(AttrLogDemuxers, AMountArgumentOverAByteIsRefused) {
  InProcessPair pair;
  auto config = Kiv::make<Config>("config");
  EXPECT_THROW(config->kivNboAttrLogSaIs(Bits(), 256, pair.a()->out(), nullptr),
               Kiv::RangeException);
  // The refusal comes before the adapter is attached, so the entity can still be mounted on this
  // log with a valid argument.
  EXPECT_FALSE(config->kivNboAttrLogSa(
      Ptr<Kiv::NboAttrLog::Out const>(pair.a()->out())));
  // 255 is the largest argument that is accepted, and it reads back unchanged.
  EXPECT_EQ(config->kivNboAttrLogSaIs(Bits(), 255, pair.a()->out(), nullptr)
                ->mountArg(),
            255u);
}

}  // namespace
