// A peer's copy that follows: the input side of the attribute log.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"

namespace {

using namespace Extension;
using Kiv::Ptr;
using Kiv::NboAttrLog::InProcessPair;

// The cast is dynamic, so an entity of another type under that name gives a null Ptr instead of a
// mistyped one. Most callers assert the result before using it.
template <class E>
Ptr<E> copyOf(InProcessPair& pair, char const* name) {
  return Ptr<E>(dynamic_cast<E*>(pair.b()->rootDir()->entity(name).ptr()));
}

// Both objects are mounted without a read-only flag, so the test can drive the link in both
// directions: a's state to b, then an edit of b's copy back to a.
TEST(AttrLogInput, SmokeConfigAndStatusReachThePeer) {
  InProcessPair pair;
  auto config = Kiv::make<Config>("config");
  config->extensionsDirIs("/x");
  config->installationIs("a.swix", 1)->forceIs(true);
  auto status = Kiv::make<Status>("status");
  auto info = status->infoIs(InfoKey("a.swix", 1));
  info->presenceIs(Info::present);
  auto rpm = info->rpmIs("p");
  rpm->descriptionIs(std::string(100000, 'd'));
  info->installedRpmIs(rpm);
  // Mounting comes after the values are set, so what is compared first is the initial transfer of
  // existing state and not a stream of single changes.
  auto sc = Kiv::NboAttrLog::mount(config, pair.a()->out());
  auto ss = Kiv::NboAttrLog::mount(status, pair.a()->out());
  pair.pump();
  auto cb = copyOf<Config>(pair, "config");
  auto sb = copyOf<Status>(pair, "status");
  // ASSERT and not EXPECT, because the lines below dereference both copies.
  ASSERT_TRUE(cb);
  ASSERT_TRUE(sb);
  EXPECT_EQ(Kiv::canonicalDump(*config), Kiv::canonicalDump(*cb));
  EXPECT_EQ(Kiv::canonicalDump(*status), Kiv::canonicalDump(*sb));

  // These edits are made on b's copy. The dumps can match again only if the new member and its
  // cleared force flag travel back to a's config.
  cb->installationIs("b.swix", 2);
  cb->installation(1)->forceIs(false);
  pair.pump();
  EXPECT_EQ(Kiv::canonicalDump(*config), Kiv::canonicalDump(*cb));
  // The deleted rpm is also the one passed to installedRpmIs above, so the peer has to cope with a
  // deletion while a reference to the same rpm exists.
  info->rpmDel("p");
  pair.pump();
  EXPECT_EQ(Kiv::canonicalDump(*status), Kiv::canonicalDump(*sb));
}

}  // namespace

namespace {

using namespace Extension;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::EndReason;
using Kiv::NboAttrLog::InProcessPair;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
namespace F = Kiv::SaFlag;

// Records Config callbacks with their origin.
struct Watch : Config::Notifiee {
  // A list and not a set: comparing it whole checks the order of callbacks and also that none came
  // twice.
  std::vector<std::string> seen;
  void onExtensionsDir() override {
    // The value is read from the notifier while the callback runs, so each entry shows what the
    // object held at that moment. Two quick changes that were merged would show up as one entry,
    // or as the later value twice.
    note("dir=" + notifier()->extensionsDir().stdString());
  }
  void onInstallation(U32 i) override { note("inst" + std::to_string(i)); }
  void note(std::string s) {
    // A non-null peerChange() during the callback marks the change as one being applied from the
    // connection; null marks a change made on this side.
    auto const* pc = Kiv::NboAttrLog::peerChange();
    seen.push_back((pc ? "peer:" : "local:") + s);
  }
};

// a owns a root of type E, mounted and pumped; b holds its copy.
template <class E>
struct Mirror {
  // The order matters: the root must be mounted before the pump, and the copy can be looked up
  // only after the pump has delivered it. The constructor does not check the copy, so tests that
  // depend on it assert it themselves.
  explicit Mirror(char const* name,
                  InProcessPair::Options o = InProcessPair::Options())
      : pair(o), root(Kiv::make<E>(name)) {
    sa = Kiv::NboAttrLog::mount(root, pair.a()->out());
    pair.pump();
    copy = copyOf<E>(pair, name);
  }
  // Declared first so that it is built before the root is mounted on it and, as members are
  // destroyed in reverse order, goes last, after copy, sa and root.
  InProcessPair pair;
  Ptr<E> root;
  Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
  Ptr<E> copy;
};

// N has to be named by the caller, while E is deduced from the argument. The notifiee is marked as
// registered before it is attached to its notifier, the same order the other watchers here use.
template <class N, class E>
Ptr<N> watch(Ptr<E> const& e) {
  auto w = Kiv::make<N>();
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(e);
  return w;
}

TEST(AttrLogInput, ObserversSeeEachPeerChangeOnceInOrderAndNoEcho) {
  Mirror<Config> m("config");
  auto& pair = m.pair;
  auto& config = m.root;
  auto& copy = m.copy;
  ASSERT_TRUE(copy);
  // The watchers are attached after Mirror has pumped the initial state, so their lists hold just
  // the changes made below.
  auto wa = watch<Watch>(config);
  auto wb = watch<Watch>(copy);
  // The same attribute is set twice with a member added in between and no pump until the end. The
  // peer must still see three separate changes in this order, not the last directory alone.
  config->extensionsDirIs("/one");
  config->installationIs("a.swix", 1);
  config->extensionsDirIs("/two");
  pair.pump();
  EXPECT_EQ(wb->seen, (std::vector<std::string>{"peer:dir=/one", "peer:inst1",
                                                "peer:dir=/two"}));
  EXPECT_EQ(wa->seen, (std::vector<std::string>{"local:dir=/one", "local:inst1",
                                                "local:dir=/two"}));
  // From b: a sees it as the peer's; nothing comes back to b.
  wa->seen.clear();
  wb->seen.clear();
  copy->installationIs("b.swix", 2);
  // Taken after the local change but before the pump, so a message that a sent back in answer
  // would raise the count and fail the comparison below.
  U64 const before = pair.b()->messagesIn();
  pair.pump();
  // One entry tagged as the peer's on a, and on b just the local one: the change crossed once and
  // b did not apply it a second time.
  EXPECT_EQ(wa->seen, std::vector<std::string>{"peer:inst2"});
  EXPECT_EQ(wb->seen, std::vector<std::string>{"local:inst2"});
  EXPECT_EQ(pair.b()->messagesIn(), before);
  EXPECT_EQ(Kiv::canonicalDump(*config), Kiv::canonicalDump(*copy));
}

TEST(AttrLogInput, ResyncAfterACutPrunesAndKeepsTheSameRoots) {
  auto status = Kiv::make<Status>("status");
  // 40 infos with 5 rpms of 300 characters each make 60,000 bytes of descriptions alone, many
  // times the 4096-byte buffers used below, so the transfer needs many rounds.
  for (U32 g = 0; g < 40; ++g) {
    auto info = status->infoIs(InfoKey("f.swix", g));
    for (int r = 0; r < 5; ++r)
      info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()))
          ->descriptionIs(std::string(300, 'd'));
  }
  Ptr<Kiv::Dir> dir;
  Ptr<Status> first;
  {
    // Small buffers on both counts keep the transfer in pieces, so that the connection can be cut
    // in the middle of it.
    InProcessPair pair(InProcessPair::Options{4096, 4096});
    auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    // Part of the initial transfer only.
    for (int i = 0; i < 30; ++i) {
      // One round by hand in one direction: a writes what fits, the bytes are moved, b reads them.
      // A pump would run the transfer to its end and leave nothing to resume.
      pair.a()->drainFlowOuts();
      pair.transfer(*pair.a());
      pair.b()->processInput();
    }
    first = copyOf<Status>(pair, "status");
    ASSERT_TRUE(first);
    // The cut has to come after something arrived, otherwise the second connection would have
    // nothing to reconcile.
    ASSERT_GT(first->infoCount(), 0u);
    // Held outside the block, this Ptr keeps b's directory, and with it the partial copy, after
    // the pair is gone.
    dir = pair.b()->rootDir();
    pair.cut();
    EXPECT_EQ(pair.a()->endReason(), EndReason::cut);
    // A cut must drop the adapters on both ends and whatever a still had queued, since no later
    // message could release them.
    EXPECT_EQ(pair.a()->reactorCount(), 0u);
    EXPECT_EQ(pair.b()->reactorCount(), 0u);
    EXPECT_EQ(pair.a()->pendingFlowOuts(), 0u);
  }
  // Meanwhile on a: deletions, additions and changes.
  for (U32 g = 0; g < 40; g += 3) status->infoDel(InfoKey("f.swix", g));
  // The loop above removed 0, 3 and so on up to 39, which is 14 of the 40 infos. This adds one the
  // peer has not seen.
  status->infoIs(InfoKey("new.swix", 1))->filepathIs("/n");
  // Generation 1 is not a multiple of 3, so this info survived the deletions and can lose one rpm
  // and gain another.
  status->info(InfoKey("f.swix", 1))->rpmDel("p0");
  status->info(InfoKey("f.swix", 1))->rpmIs("p9")->versionIs("9");
  InProcessPair pair;
  // The old directory must be in place before the pump, so that the incoming root meets the
  // existing entry of that name instead of an empty directory.
  pair.b()->rootDirIs(dir);
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  pair.pump();
  auto again = copyOf<Status>(pair, "status");
  // Pointer equality: the copy from the first connection was brought up to date in place, so
  // holders of the old Ptr keep a live object.
  EXPECT_EQ(again.ptr(), first.ptr());
  // Equal dumps also mean that infos deleted on a while there was no connection were pruned from
  // the copy, although no deletion was sent at the time.
  EXPECT_EQ(Kiv::canonicalDump(*status), Kiv::canonicalDump(*again));
  EXPECT_EQ(dir->entry("status")->state(), Kiv::Dir::stateSynced);
}

TEST(AttrLogInput, AReadOnlyPeerIsRefusedWithNothingChanged) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  status->infoIs(InfoKey("a.swix", 1))->presenceIs(Info::present);
  // The flag sits on a's adapter. b can still change its own copy and send the change; the refusal
  // comes when a reads it.
  auto sa =
      Kiv::NboAttrLog::mount(status, pair.a()->out(), Bits(F::hasReadOnlyPeer));
  pair.pump();
  auto copy = copyOf<Status>(pair, "status");
  ASSERT_TRUE(copy);
  // One baseline serves every case, because a refused write must leave status exactly as it was.
  std::string const before = Kiv::canonicalDump(*status);
  struct Case {
    char const* what;
    std::function<void()> change;
    std::string text;
  };
  // Each change is made on b's copy and paired with the whole expected message. The string case
  // writes to a member beneath status, and its text accordingly has status/ where the others have
  // status.
  Case const cases[] = {
      {"root scalar", [&] { copy->initializationStatusIs(Status::completed); },
       "write-update from readonly proxy: status peerName: b"},
      {"member", [&] { copy->infoIs(InfoKey("b.swix", 2)); },
       "write-update from readonly proxy: status peerName: b"},
      {"member's string",
       [&] { copy->info(InfoKey("a.swix", 1))->filepathIs("/evil"); },
       "write-update from readonly proxy: status/ peerName: b"},
      {"a collection transaction that would prune",
       [&] {
         auto b = copy->kivNboAttrLogSa(
             Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
         // The transaction is opened and closed without listing a member. Were it accepted, the
         // members not listed would be pruned, so an empty one would remove a.swix from a.
         b->sendTransactionMarker(258, Kiv::StreamAdapter::attrTransactionBegin,
                                  0);
         b->sendTransactionMarker(258, Kiv::StreamAdapter::attrTransactionEnd,
                                  0);
       },
       "write-update from readonly proxy: status peerName: b"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The bytes are moved by hand instead of with pump, so that the exception surfaces in the
    // processInput call below, where its text can be compared.
    pair.b()->drainFlowOuts();
    pair.transfer(*pair.b());
    try {
      pair.a()->processInput();
      ADD_FAILURE() << "not refused";
    } catch (Kiv::InternalException const& e) {
      EXPECT_EQ(e.message().stdString(), c.text);
    }
    // One change may send several messages, as the two transaction markers do, and each may be
    // refused. Reading goes on until a call returns without throwing, so that leftovers are not
    // charged to the next case.
    while (true) {
      try {
        pair.a()->processInput();
        break;
      } catch (Kiv::InternalException const&) {
      }
    }
    EXPECT_EQ(Kiv::canonicalDump(*status), before);
  }
}

// Counts the destruction of entities it watches.
struct Zero : Rpm::NotifieeConst {
  // Points at a counter in the test, which must outlive the watcher.
  int* count;
  explicit Zero(int* c) : count(c) {}
  void onZeroReferences() override { ++*count; }
};

TEST(AttrLogInput, AddDeleteCyclesReleaseAdaptersAndEntities) {
  Mirror<Status> m("status");
  auto& pair = m.pair;
  auto& status = m.root;
  auto& copy = m.copy;
  // The baseline is taken once the empty status is mounted and pumped, so it counts the root's own
  // adapters and later growth is due to the cycles.
  std::size_t const a0 = pair.a()->reactorCount(),
                    b0 = pair.b()->reactorCount();
  int made = 0;
  int gone = 0;
  // Keeps the watchers themselves alive; the rpms are not held through them, because each is
  // switched to a weak reference below.
  std::vector<Ptr<Zero>> watchers;
  for (int cycle = 0; cycle < 2000; ++cycle) {
    {
      auto info = status->infoIs(InfoKey("x.swix", 1));
      for (int r = 0; r < 3; ++r) {
        auto rpm = info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()));
        auto z = Kiv::make<Zero>(&gone);
        z->isRegisteredNotifieeIs(true);
        z->notifierIs(rpm);
        // A watcher that held its rpm would keep the reference count from reaching zero, and gone
        // would stay at 0.
        z->isWeakReferenceIs(true);
        watchers.push_back(z);
        ++made;
      }
      // Odd cycles also make the rpm the target of installedRpm, so release is tried both with and
      // without an extra reference inside the tree.
      if (cycle % 2) info->installedRpmIs(info->rpm("p1"));
      pair.pump();
    }
    // The inner block has ended, so the test no longer holds info or an rpm and the deletion can
    // bring their counts to zero.
    status->infoDel(InfoKey("x.swix", 1));
    pair.pump();
  }
  EXPECT_EQ(pair.a()->reactorCount(), a0);
  EXPECT_EQ(pair.b()->reactorCount(), b0);
  EXPECT_EQ(copy->infoCount(), 0u);
  // 2000 cycles of 3 rpms give 6000 watched entities on a, and each must have been reported gone
  // exactly once.
  EXPECT_EQ(gone, made);
}

// Seven public calls that used to leave a flow-out pending forever: the
// reference to q waits for q's announcement, which waits in the same Info's
// rpm dirty map, earlier in the walk.
TEST(AttrLogInput, AStalledReferenceWaitsOnlyForItsAnnouncement) {
  Mirror<Status> m("status", InProcessPair::Options{4096, 4096});
  auto& pair = m.pair;
  auto& status = m.root;
  auto k = InfoKey("k.swix", 1);
  auto info = status->infoIs(k);
  info->rpmIs("p");
  // This pump puts p on the peer, so that its removal below is a change that has to be sent and
  // shares the rpm dirty map with q's announcement.
  pair.pump();
  info->rpmDel("p");
  // The reference's key is notified before q exists, so word of the reference is queued ahead of
  // word of the entity it refers to.
  info->installedRpmNotify("q");
  auto q = info->rpmIs("q");
  info->installedRpmIs(q);
  pair.pump();
  // A single pump must settle everything; a flow-out still pending here would be the stall this
  // case guards against.
  EXPECT_EQ(pair.a()->pendingFlowOuts(), 0u);
  EXPECT_EQ(Kiv::canonicalDump(*status),
            Kiv::canonicalDump(*copyOf<Status>(pair, "status")));
}

TEST(AttrLogInput, ValuesSetBeforeASilentMemberIsAnnouncedArrive) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  auto info = status->infoIs(InfoKey("k.swix", 1));
  // Sends the info first, so that the rpm made below is the one new thing in the second pump.
  pair.pump();
  // Unlike rpmIs, newRpm adds the member without announcing it; rpmNotify below does that. The
  // values set in between must therefore travel with or after the announcement, as no earlier
  // message could carry them.
  auto r = info->newRpm("p");
  r->versionIs("1.2");
  r->installedSizeIs(77);
  info->rpmNotify("p");
  pair.pump();
  auto rb =
      copyOf<Status>(pair, "status")->info(InfoKey("k.swix", 1))->rpm("p");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->version(), "1.2");
  EXPECT_EQ(rb->installedSize(), 77u);
}

TEST(AttrLogInput, LimitsAreLearnedAndAStringOverThemFailsVisibly) {
  // A 20 KB string against a 4 KiB input: pieces fit the peer's input.
  InProcessPair pair(InProcessPair::Options{64 * 1024, 4096});
  // a's own output buffer is 64 KiB, yet its limit is already the 4096 bytes of the peer's input,
  // before anything has been mounted or pumped.
  EXPECT_EQ(pair.a()->out()->maxMessageSize(), 4096u);
  auto status = Kiv::make<Status>("status");
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  // At 4096 bytes a message, 20,000 characters need at least five pieces, which b has to put
  // together again.
  status->initializationStatusDetailIs(std::string(20000, 'z'));
  pair.pump();
  auto copy = copyOf<Status>(pair, "status");
  EXPECT_EQ(copy->initializationStatusDetail().size(), 20000u);
  EXPECT_TRUE(pair.b()->isOpen());

  // Over the longest string: refused here, the peer keeps its value.
  status->initializationStatusDetailIs(
      std::string(Kiv::StringAssembly::kMaxSize + 1, 'y'));
  pair.pump();
  // The oversized string does not make pump throw; it is counted and described on a, the side that
  // would have sent it.
  EXPECT_EQ(pair.a()->outputErrors(), 1u);
  EXPECT_NE(pair.a()->lastOutputError().stdString().find("exceeds the limit"),
            std::string::npos);
  EXPECT_EQ(copy->initializationStatusDetail().size(), 20000u);
  // The refused change must not stay queued, or each later drain would meet it again.
  EXPECT_EQ(pair.a()->pendingFlowOuts(), 0u);
}

TEST(AttrLogInput, EndsAreReportedWithTheirReason) {
  struct Case {
    char const* what;
    std::function<void(InProcessPair&)> act;
    EndReason reason;
  };
  Case const cases[] = {
      {"cut", [](InProcessPair& p) { p.cut(); }, EndReason::cut},
      {"peer closed", [](InProcessPair& p) { p.b()->inputEnded(); },
       EndReason::peerClosed},
      {"mid-frame",
       [](InProcessPair& p) {
         // The keepalive gives a a frame to send, and just 5 bytes of it are passed on. The input
         // then ends inside a frame, which has to be told apart from a peer that closes between
         // frames.
         p.a()->keepaliveIs();
         p.transfer(*p.a(), 5);
         p.b()->inputEnded();
       },
       EndReason::truncated},
      {"frame over the input",
       [](InProcessPair& p) {
         // A big-endian length of 0x00100000, or 1,048,576 bytes. Just these four bytes arrive, so
         // the frame is refused on its length alone, without waiting for a body.
         Kiv::U8 const big[4] = {0, 0x10, 0, 0};
         p.b()->in()->receive(big, 4);
         EXPECT_THROW(p.b()->processInput(), Kiv::RangeException);
       },
       EndReason::frameTooLarge},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessPair pair;
    auto config = Kiv::make<Config>("config");
    auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
    // The connection is brought up fully first, so that b has adapters to lose and the check for
    // zero reactors means something.
    pair.pump();
    // A list, so that the comparison below also fails if the handler is called twice or not at
    // all.
    std::vector<EndReason> told;
    pair.b()->endHandlerIs([&](Demuxer& d) { told.push_back(d.endReason()); });
    c.act(pair);
    EXPECT_EQ(told, std::vector<EndReason>{c.reason});
    EXPECT_EQ(pair.b()->reactorCount(), 0u);
    EXPECT_FALSE(pair.b()->out()->isActive());
  }
}

TEST(AttrLogInput, HostileStringsAreBoundedPerConnection) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  std::vector<Kiv::EntityId> ids;
  // The bound is inclusive, which makes one entity more than the limit; the last one is kept for
  // the piece that must be refused.
  for (U32 i = 0; i <= Demuxer::kMaxOpenStrings; ++i) {
    auto info = status->infoIs(InfoKey("f.swix", i));
    pair.pump();
    // These are the ids of a's adapters. b knows its copies by the same ids, which is why frames
    // addressed with them reach the right entities there.
    ids.push_back(
        info->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.a()->out()))
            ->entityId());
  }
  // First pieces that claim the longest string, one per entity, at b.
  Kiv::String8 const total(
      std::string(Kiv::StringAssembly::kMaxSize, 'x').c_str());
  // Builds a frame that holds one first piece and puts its bytes straight into b's input. a's own
  // output is not involved, so a does not follow up with the remaining pieces.
  auto forge = [&](Kiv::EntityId id) {
    auto out = Kiv::make<Kiv::NboAttrLog::Out>(1u << 16);
    out->nextHeaderIs({id, 261, 1, 0, 0, 0});
    out->putToken(Kiv::Connection::Out::kPayloadBegin);
    // A new cursor at offset 0 for each call, so every piece is the first of its own string and
    // opens one instead of continuing another.
    Kiv::StringCursor c{total, 0};
    out->putPiece(c);
    out->putToken(Kiv::Connection::Out::kPayloadEnd);
    Kiv::Connection::moveBytes(*out, *pair.b()->in());
  };
  for (U32 i = 0; i < Demuxer::kMaxOpenStrings; ++i) {
    forge(ids[i]);
    EXPECT_EQ(pair.b()->processInput(), 1u);
  }
  EXPECT_EQ(pair.b()->openStrings(), Demuxer::kMaxOpenStrings);
  // The last entity has no string open yet, so this piece would need one slot more than the limit
  // allows.
  forge(ids.back());
  EXPECT_THROW(pair.b()->processInput(), Kiv::RangeException);
  // The refused piece must not take a slot, nor may it push out one of the strings already parked.
  EXPECT_EQ(pair.b()->openStrings(), Demuxer::kMaxOpenStrings);
  // Nothing of it was applied, and the connection can be closed cleanly.
  auto copy = copyOf<Status>(pair, "status");
  // b holds the first piece of this path, but an incomplete string stays parked and does not show
  // in the attribute.
  EXPECT_EQ(copy->info(InfoKey("f.swix", 0))->filepath(), "");
  pair.b()->close(EndReason::closed, Kiv::String8("done"));
  EXPECT_EQ(pair.b()->openStrings(), 0u);
}

// A first piece refused inside a string transaction, then the transaction's
// abort: the open-string count must stay where it was, or every later
// parked string on the connection is refused.
TEST(AttrLogInput, ARefusedFirstPieceLeavesTheOpenStringCountAlone) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  auto info = status->infoIs(InfoKey("f.swix", 1));
  pair.pump();
  Kiv::EntityId const id =
      info->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.a()->out()))
          ->entityId();
  // Writes a frame by hand: a 4-byte length, then the entity id at byte 4, the attribute at 12,
  // the kind at 16, and the payload between tokens 1 and 3. It just delivers the bytes; the caller
  // runs processInput.
  auto send = [&](std::vector<Kiv::U8> const& payload, Kiv::U32 kind) {
    std::vector<Kiv::U8> f(4 + Kiv::NboAttrLog::kHeaderSize);
    // The length leaves out its own four bytes but counts both 2-byte tokens. A marker's 10-byte
    // payload thus gives the header size plus 14.
    Kiv::Wire::putBig(f.data(), f.size() - 4 + 2 + payload.size() + 2, 4);
    Kiv::Wire::putBig(f.data() + 4, id.value(), 8);
    Kiv::Wire::putBig(f.data() + 12, 261, 4);  // filepath
    f[16] = static_cast<Kiv::U8>(kind);
    f.insert(f.end(), {Kiv::Wire::kToken, 1});
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), {Kiv::Wire::kToken, 3});
    pair.b()->in()->receive(f.data(), static_cast<U32>(f.size()));
  };
  // The type goes in the low byte of the first big-endian number; the second number stays 0.
  auto marker = [&](Kiv::U8 type) {
    send({Kiv::Wire::kU32, 0, 0, 0, type, Kiv::Wire::kU32, 0, 0, 0, 0},
         Kiv::NboAttrLog::kTransactionMarker);
  };
  marker(0);  // begin
  EXPECT_EQ(pair.b()->processInput(), 1u);
  // Three bytes of a string of two.
  send({Kiv::Wire::kPiece, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'},
       Kiv::NboAttrLog::kPlainMessage);
  // The piece carries the numbers 2, 0 and 3: three bytes are offered for a string of two, so it
  // is refused before anything is parked.
  EXPECT_THROW(pair.b()->processInput(), Kiv::RangeException);
  // The transaction is still open after the refusal. Its abort has to be accepted, and must not
  // give back a slot that the refused piece did not keep.
  marker(1);  // abort
  EXPECT_EQ(pair.b()->processInput(), 1u);
  EXPECT_EQ(pair.b()->openStrings(), 0u);

  // A long string still parks and arrives whole.
  info->filepathIs(std::string(100000, 'p'));
  // This string is sent by a in the usual way and uses the same counter, so a count left wrong by
  // the abort would show here.
  pair.pump();
  EXPECT_EQ(copyOf<Status>(pair, "status")
                ->info(InfoKey("f.swix", 1))
                ->filepath()
                .size(),
            100000u);
}

}  // namespace

namespace {

// The peer may make what it sends nondestructing; what it then deletes, and
// the copies of a connection whose directory goes, are still freed.
TEST(AttrLogInput, APeerCannotPinMemoryPastItsDeletions) {
  // Declared outside the block, with the watchers, so that the count can still be read after the
  // pair and its directory are destroyed.
  int gone = 0;
  std::vector<Ptr<Zero>> watchers;
  // Watches rpms of b's copy, so gone says nothing about a's originals. The reference is weak for
  // the same reason as before: the watcher must not keep the rpm alive.
  auto watchRpm = [&](Ptr<Rpm> const& r) {
    auto z = Kiv::make<Zero>(&gone);
    z->isRegisteredNotifieeIs(true);
    z->notifierIs(r);
    z->isWeakReferenceIs(true);
    watchers.push_back(z);
  };
  {
    InProcessPair pair;
    auto status = Kiv::make<Status>("status");
    status->isNondestructingIs(true);
    Ptr<Info> info = status->infoIs(InfoKey("a.swix", 1));
    info->isNondestructingIs(true);
    for (char const* n : {"p", "q"}) info->rpmIs(n)->isNondestructingIs(true);
    // Drops the test's own hold on a's info, which would otherwise last to the end of the block.
    info = nullptr;
    auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    pair.pump();
    auto copy = copyOf<Status>(pair, "status");
    // Confirms that the flag itself crossed the connection; without it the frees checked below
    // would prove nothing.
    ASSERT_TRUE(copy->isNondestructing());
    for (char const* n : {"p", "q"})
      watchRpm(copy->info(InfoKey("a.swix", 1))->rpm(n));
    // Added after the first pump, so r reaches b as a change and not with the initial transfer.
    status->infoIs(InfoKey("b.swix", 1))->rpmIs("r")->isNondestructingIs(true);
    pair.pump();
    watchRpm(copy->info(InfoKey("b.swix", 1))->rpm("r"));
    // The test's Ptr must go, or it would keep the copy alive past the directory and the final
    // count would fall short.
    copy = nullptr;
    // Deleted by the peer: freed here although nondestructing.
    Ptr<Info> deleted = status->info(InfoKey("a.swix", 1));
    status->infoDel(InfoKey("a.swix", 1));
    pair.pump();
    // p and q went with the deleted info. r belongs to b.swix, which the peer has not deleted, so
    // it is still alive.
    EXPECT_EQ(gone, 2);
    // On the owner the flags are the owner's business: it releases its own.
    deleted->kivReleaseTree();
    // Both trees on a are released explicitly, as their nondestructing flags are still set there:
    // the info taken out of the collection and the status that remains.
    status->kivReleaseTree();
  }
  // The pair, its directory and the copies in it are gone.
  EXPECT_EQ(gone, 3);
}

}  // namespace

namespace {

// Value batches by hand, into a copy that already holds values: the values
// listed are applied, the ones left out go back to zero, each through its
// mutator; a malformed batch changes nothing.
TEST(AttrLogInput, ValueBatchesApplyEveryValueUpToTheirLastAttribute) {
  namespace W = Kiv::Wire;
  using Bytes = std::vector<Kiv::U8>;
  InProcessPair pair;
  auto rpm = rpmFactory("p.rpm");
  rpm->versionIs("1.0");
  rpm->summaryIs("old summary");
  rpm->installedSizeIs(7);
  auto sa = Kiv::NboAttrLog::mount(rpm, pair.a()->out());
  pair.pump();
  auto copy = copyOf<Rpm>(pair, "p.rpm");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->summary(), "old summary");
  // Taken from a's adapter; b resolves it to its copy, so frames made with it look as if a had
  // sent them.
  Kiv::EntityId const id = sa->entityId();
  struct Seen : Rpm::NotifieeConst {
    std::vector<std::string>* log;
    void onVersion() override { log->push_back("version"); }
    void onSummary() override { log->push_back("summary"); }
    void onInstalledSize() override { log->push_back("installedSize"); }
    void onLicense() override { log->push_back("license"); }
  };
  std::vector<std::string> log;
  auto seen = Kiv::make<Seen>();
  seen->log = &log;
  seen->isRegisteredNotifieeIs(true);
  // Attached after the initial transfer, so the log starts empty and records changes made by the
  // batches.
  seen->notifierIs(copy);

  // The header's attribute field carries the last attribute the batch covers, not one being set.
  // Returns the number of messages processed, or lets the exception through.
  auto send = [&](Kiv::AttributeId last, Bytes const& entries, Kiv::U8 kind) {
    Bytes f(4 + Kiv::NboAttrLog::kHeaderSize);
    W::putBig(f.data(), f.size() - 4 + 2 + entries.size() + 2, 4);
    W::putBig(f.data() + 4, id.value(), 8);
    W::putBig(f.data() + 12, static_cast<Kiv::U32>(last), 4);
    f[16] = kind;
    f.insert(f.end(), {W::kToken, 1});
    f.insert(f.end(), entries.begin(), entries.end());
    f.insert(f.end(), {W::kToken, 3});
    pair.b()->in()->receive(f.data(), static_cast<U32>(f.size()));
    return pair.b()->processInput();
  };
  // One entry is a U16 attribute id followed by a tagged value. Bytes 1 and 4 make 0x0104, which
  // is 260, the version; the value is a short string of 3 characters.
  Bytes const version2 = {W::kU16, 1, 4, W::kShortString, 3, '2', '.', '0'};

  // Up to summary (263): version set, summary cleared; size untouched.
  EXPECT_EQ(send(263, version2, Kiv::NboAttrLog::kValueBatch), 1u);
  EXPECT_EQ(copy->version(), "2.0");
  EXPECT_EQ(copy->summary(), "");
  // installedSize is attribute 267, beyond the batch's end at 263, so leaving it out does not
  // clear it.
  EXPECT_EQ(copy->installedSize(), 7u);
  EXPECT_EQ(log, (std::vector<std::string>{"version", "summary"}));
  log.clear();

  struct Bad {
    char const* name;
    Kiv::AttributeId last;
    Bytes entries;
  };
  // In the case with a wrong kind the first entry is a valid version and the second puts a bool
  // under 0x010B, 267. Since the version must stay 2.0, the batch has to be checked to its end
  // before its first value is applied. 0x012C is 300, which the type does not have.
  Bad const bad[] = {
      {"out of order",
       267,
       {W::kU16, 1, 7, W::kShortString, 1, 's', W::kU16, 1, 4, W::kShortString,
        1, 'v'}},
      {"twice",
       267,
       {W::kU16, 1, 4, W::kShortString, 1, 'v', W::kU16, 1, 4, W::kShortString,
        1, 'w'}},
      {"past the last attribute",
       262,
       {W::kU16, 1, 7, W::kShortString, 1, 's'}},
      {"not an attribute of the type", 300, {W::kU16, 1, 0x2C, W::kBool, 1}},
      {"a value of the wrong kind",
       267,
       {W::kU16, 1, 4, W::kShortString, 1, 'v', W::kU16, 1, 0x0B, W::kBool, 1}},
      {"a string past the message",
       267,
       {W::kU16, 1, 4, W::kShortString, 9, 'v'}},
      {"an id without its value", 267, {W::kU16, 1, 4}},
  };
  for (auto const& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(send(b.last, b.entries, Kiv::NboAttrLog::kValueBatch),
                 Kiv::RangeException);
    EXPECT_EQ(copy->version(), "2.0");
    EXPECT_EQ(copy->installedSize(), 7u);
    EXPECT_TRUE(log.empty());
  }

  // The whole type, ending the transfer: license set, size and the rest
  // back to zero, and sync mode 1.
  auto csa =
      copy->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
  ASSERT_TRUE(csa);
  // Set by hand so that the synced mode checked below has to come from the batch.
  csa->syncModeIs(Kiv::StreamAdapter::syncModeTransferring);
  Bytes all = version2;
  // Bytes 1 and 10 make 0x010A, attribute 266, the license. Entries have to be in ascending order,
  // so it follows the version's 260.
  all.insert(all.end(), {W::kU16, 1, 10, W::kShortString, 2, 'M', 'I'});
  EXPECT_EQ(send(267, all, Kiv::NboAttrLog::kValueBatchSynced), 1u);
  EXPECT_EQ(copy->license(), "MI");
  EXPECT_EQ(copy->installedSize(), 0u);
  EXPECT_EQ(copy->version(), "2.0");
  // Version is listed but already 2.0, and summary is left out but already empty, so neither is
  // reported. The two values that really change are, in attribute order.
  EXPECT_EQ(log, (std::vector<std::string>{"license", "installedSize"}));
  EXPECT_EQ(csa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  // Nothing went back to a.
  pair.pump();
  // a still has its first version although b's copy has moved to 2.0: values applied from the peer
  // are not sent back to it.
  EXPECT_EQ(rpm->version(), "1.0");
}

// A scalar change applies one scalar of the addressed entity through its
// mutator; anything else it could name is refused before a value moves.
TEST(AttrLogInput, AScalarChangeAppliesOnlyAScalarOfItsEntity) {
  namespace W = Kiv::Wire;
  using A = schema::attr::Rpm;
  using Bytes = std::vector<Kiv::U8>;
  InProcessPair pair;
  auto rpm = rpmFactory("p.rpm");
  rpm->versionIs("1.0");
  rpm->installedSizeIs(7);
  auto sa = Kiv::NboAttrLog::mount(rpm, pair.a()->out());
  pair.pump();
  auto copy = copyOf<Rpm>(pair, "p.rpm");
  ASSERT_TRUE(copy);
  Kiv::U64 const id = sa->entityId().value();
  struct Seen : Rpm::NotifieeConst {
    int* changes;
    void onInstalledSize() override { ++*changes; }
    void onVersion() override { ++*changes; }
  };
  int changes = 0;
  auto seen = Kiv::make<Seen>();
  seen->changes = &changes;
  seen->isRegisteredNotifieeIs(true);
  seen->notifierIs(copy);

  // LEB128, seven bits a byte, low first.
  auto leb = [](Kiv::U64 v) {
    Bytes b;
    // The high bit marks that more bytes follow. 300 becomes 0xAC 0x02: the low seven bits, 0x2C,
    // with the high bit set, then 300 >> 7, which is 2.
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<Kiv::U8>(v | 0x80));
    b.push_back(static_cast<Kiv::U8>(v));
    return b;
  };
  // Lays out the compact form: the kind byte, entity id and attribute as LEB128, then the tagged
  // value. The 4-byte length is put in front last, once the size of the body is known.
  auto change = [&](Kiv::U64 entity, Kiv::U64 attr, Bytes const& value) {
    Bytes body{Kiv::NboAttrLog::kCompactScalar};
    for (Bytes const& part : {leb(entity), leb(attr), value})
      body.insert(body.end(), part.begin(), part.end());
    Bytes f = body;
    f.insert(f.begin(), 4, 0);
    W::putBig(f.data(), body.size(), 4);
    return f;
  };
  auto send = [&](Bytes const& f) {
    pair.b()->in()->receive(f.data(), static_cast<U32>(f.size()));
    return pair.b()->processInput();
  };
  Bytes const size9 = {W::kU64, 0, 0, 0, 0, 0, 0, 0, 9};

  EXPECT_EQ(send(change(id, A::installedSize, size9)), 1u);
  EXPECT_EQ(copy->installedSize(), 9u);
  EXPECT_EQ(changes, 1);

  struct Bad {
    char const* name;
    Bytes frame;
    char const* error;  // part of the message
  };
  Bytes const t = change(id, A::installedSize, size9);
  // Edits a good frame and then writes its length again, so the framing stays right and b finds
  // the fault in the contents. That is what lets the connection read on after each case.
  auto edited = [&](auto edit) {
    Bytes f = t;
    edit(f);
    W::putBig(f.data(), f.size() - 4, 4);
    return f;
  };
  // Each case also names a part of the expected message, so that it cannot pass by being refused
  // for some other reason. 0xFFFFFFFF is the 32-bit pattern of -1, and is reported as 4294967295.
  Bad const bad[] = {
      {"a string attribute", change(id, A::version, {W::kShortString, 1, 'v'}),
       "tag 0x23, not a bool, int or U64"},
      {"a string attribute with a scalar's tag", change(id, A::version, size9),
       "no scalar of type"},
      {"the key", change(id, A::fwkKey, size9), "attribute id 0"},
      {"an attribute the type lacks", change(id, 300, size9),
       "no scalar of type"},
      {"the sync mode", change(id, Kiv::NboAttrLog::kSyncModeAttr, size9),
       "no scalar of type"},
      {"a deletion's negated id", change(id, 0xFFFFFFFFull, size9),
       "attribute id 4294967295"},
      {"a value of the wrong type", change(id, A::installedSize, {W::kBool, 1}),
       "expected U64, found bool"},
      {"a truncated value", edited([](Bytes& f) { f.pop_back(); }),
       "8 bytes for a value of 9"},
      {"a byte after the value", edited([](Bytes& f) { f.push_back(0); }),
       "10 bytes for a value of 9"},
      {"no value", change(id, A::installedSize, {}), "tag 0x00"},
      {"an id cut short", edited([](Bytes& f) {
         // Six bytes are the length, the kind and one byte of the id. With its high bit set that
         // byte promises another, which is missing.
         f.resize(6);
         f[5] = 0x80;
       }),
       "truncated message: entity id"},
      {"an id of eleven bytes", edited([](Bytes& f) {
         // Cuts back to the length and kind, then adds ten bytes that each ask for more and an
         // eleventh that ends the number.
         f.resize(5);
         f.insert(f.end(), 10, 0xFF);
         f.push_back(1);
       }),
       "entity id runs past 10 bytes"},
      {"an id with a needless zero byte", edited([&](Bytes& f) {
         Bytes const pad = {0x83, 0x00};  // 3 in two bytes
         // The id starts at byte 5, after the length and kind, and takes as many bytes as its own
         // encoding has.
         f.erase(f.begin() + 5,
                 f.begin() + 5 + static_cast<std::ptrdiff_t>(leb(id).size()));
         f.insert(f.begin() + 5, pad.begin(), pad.end());
       }),
       "not a minimal LEB128 number"},
      {"an unknown compact kind", edited([](Bytes& f) { f[4] = 2; }),
       "unknown compact message kind 2"},
  };
  for (auto const& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      send(b.frame);
      ADD_FAILURE() << "accepted";
    } catch (Kiv::RangeException const& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(copy->installedSize(), 9u);
    EXPECT_EQ(copy->version(), "1.0");
    EXPECT_EQ(changes, 1);
    // The frame was whole: the connection reads on.
    EXPECT_TRUE(pair.b()->isOpen());
  }
  // An id nobody holds changes nothing and is counted.
  Kiv::U64 const orphaned = pair.b()->orphanedMessages();
  // The message still counts as processed and does not throw: an unknown id is tallied as orphaned
  // and not treated as a broken frame.
  EXPECT_EQ(send(change(id + 4, A::installedSize, size9)), 1u);
  EXPECT_EQ(pair.b()->orphanedMessages(), orphaned + 1);
  // The connection still applies a good change after all of it.
  EXPECT_EQ(
      send(change(id, A::installedSize, {W::kU64, 0, 0, 0, 0, 0, 0, 1, 0})),
      1u);
  // The last two value bytes are 1 and 0, which big-endian is 256. The second change counted below
  // is this one, so none of the frames in between caused a callback.
  EXPECT_EQ(copy->installedSize(), 256u);
  EXPECT_EQ(changes, 2);
}

// A member announced with its values is checked whole before it is made:
// a refused message leaves no member behind, half applied and never synced.
TEST(AttrLogInput, AMemberWithValuesIsMadeWholeOrNotAtAll) {
  namespace W = Kiv::Wire;
  using Bytes = std::vector<Kiv::U8>;
  InProcessPair pair;
  auto info = infoFactory(InfoKey("a.swix", 1));
  auto sa = Kiv::NboAttrLog::mount(info, pair.a()->out());
  pair.pump();
  auto copy = copyOf<Info>(pair, info->name().c_str());
  ASSERT_TRUE(copy);
  U32 made = 0;
  // Header, T1, the key "n", a fresh id of a's side, the entries, T3.
  auto send = [&](Kiv::AttributeId aid, Bytes const& entries) {
    Kiv::U64 const member = pair.a()->entityIdNew().value();
    Bytes f(4 + Kiv::NboAttrLog::kHeaderSize);
    W::putBig(f.data() + 4, sa->entityId().value(), 8);
    W::putBig(f.data() + 12, static_cast<Kiv::U32>(aid), 4);
    f[16] = Kiv::NboAttrLog::kMemberWithValues;
    f.insert(f.end(), {W::kToken, 1, W::kShortString, 1, 'n', W::kEntityId});
    // Eight bytes are added for the member's id and filled in by the next line.
    f.resize(f.size() + 8);
    W::putBig(f.data() + f.size() - 8, member, 8);
    f.insert(f.end(), entries.begin(), entries.end());
    f.insert(f.end(), {W::kToken, 3});
    W::putBig(f.data(), f.size() - 4, 4);
    pair.b()->in()->receive(f.data(), static_cast<U32>(f.size()));
    // Counted before processInput, because most calls leave by an exception and would skip it
    // afterwards.
    ++made;
    return pair.b()->processInput();
  };

  struct Bad {
    char const* name;
    Kiv::AttributeId aid;
    Bytes entries;
  };
  // The first four entries have the right attribute, 268, and faulty values; the last three have
  // no values, so the attribute alone must cause the refusal.
  Bad const bad[] = {
      {"out of order",
       268,
       {W::kU16, 1, 7, W::kShortString, 1, 's', W::kU16, 1, 4, W::kShortString,
        1, 'v'}},
      {"not an attribute of the member", 268, {W::kU16, 1, 0x2C, W::kBool, 1}},
      {"a string past the message", 268, {W::kU16, 1, 4, W::kShortString, 9}},
      {"an id without its value", 268, {W::kU16, 1, 4}},
      {"under the referencing collection", 269, {}},
      {"under a deletion", -268, {}},
      {"under a value attribute", 267, {}},
  };
  for (auto const& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(send(b.aid, b.entries), Kiv::RangeException);
    EXPECT_EQ(copy->rpmCount(), 0u);
  }

  // A good one: the member, its values, and its transfer ended.
  Bytes const version2 = {W::kU16, 1, 4, W::kShortString, 3, '2', '.', '0'};
  EXPECT_EQ(send(268, version2), 1u);
  auto n = copy->rpm(Kiv::Name("n"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->version(), "2.0");
  auto msa =
      n->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
  ASSERT_TRUE(msa);
  EXPECT_EQ(msa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  // Seven refused messages and one accepted make 8, which confirms that every case was really
  // sent.
  EXPECT_EQ(made, std::size(bad) + 1);
}

// A peer's sync mode reaches every adapter of the copy that its connection
// knows by the same id (a copy passed on with the peer's ids), and no other:
// not one of the copy's adapters under another id, not another entity's.
TEST(AttrLogInput, SyncModeReachesTheCopysAdaptersHoldingItsId) {
  using Kiv::StreamAdapter;
  InProcessPair pair;
  auto rpm = rpmFactory("p.rpm");
  auto sa = Kiv::NboAttrLog::mount(rpm, pair.a()->out());
  pair.pump();
  Ptr<Rpm> copy = copyOf<Rpm>(pair, "p.rpm");
  ASSERT_TRUE(copy);
  auto csa =
      copy->kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
  ASSERT_TRUE(csa);
  Kiv::EntityId const id = csa->entityId();

  // Three further connections, none of which is pumped. They only supply outputs for extra
  // adapters: one on the copy under the same id, one on the copy under another id, and one on a
  // different entity under the same id.
  InProcessPair same, other, unrelated;
  auto sameSa = copy->kivNboAttrLogSaIs(Bits(), 0, same.a()->out(), nullptr);
  sameSa->doEntityIdIs(id, same.a().ptr(), true);
  auto otherSa = copy->kivNboAttrLogSaIs(Bits(), 0, other.b()->out(), nullptr);
  otherSa->kivOnInit();
  // If the two ids happened to agree, the check that this adapter is left alone would be
  // meaningless.
  ASSERT_NE(otherSa->entityId(), id);
  auto stranger = rpmFactory("q.rpm");
  auto strangerSa =
      stranger->kivNboAttrLogSaIs(Bits(), 0, unrelated.a()->out(), nullptr);
  // The same id on another entity and another connection: matching the number alone must not be
  // enough.
  strangerSa->doEntityIdIs(id, unrelated.a().ptr(), true);
  for (auto* s : {sameSa.ptr(), otherSa.ptr(), strangerSa.ptr()})
    ASSERT_EQ(s->syncMode(), StreamAdapter::syncModeNone);

  // The owner transfers again; its end reports sync mode 1.
  sa->doThis();
  // Just this pair is pumped, so a change of mode on sameSa can only come through the copy they
  // share, not over its own connection.
  pair.pump();
  EXPECT_EQ(csa->syncMode(), StreamAdapter::syncModeSynced);
  EXPECT_EQ(sameSa->syncMode(), StreamAdapter::syncModeSynced);
  EXPECT_EQ(otherSa->syncMode(), StreamAdapter::syncModeNone);
  EXPECT_EQ(strangerSa->syncMode(), StreamAdapter::syncModeNone);
}

}  // namespace
