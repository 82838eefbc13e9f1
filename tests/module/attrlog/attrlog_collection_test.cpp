// Collections on the attribute log: member adapters and announcements,
// deletions, references, whole-collection transfers with their markers and
// bookmarks, and the peer's member changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "tests/support/attrlog_decoder.h"

namespace {

using namespace attrlogtest;
using namespace Extension;
using Kiv::Ptr;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
using Sab = Kiv::Entity::KivNboAttrLogSa;
using OutC = Ptr<Kiv::NboAttrLog::Out const>;
namespace F = Kiv::SaFlag;
// Both kinds announce a member. This one carries the constructor values and the member's id.
constexpr U32 kAnnounce = Kiv::NboAttrLog::kMemberInstantiation;
// This one also has room for the member's values, so its initial transfer needs no message of its
// own.
constexpr U32 kWhole = Kiv::NboAttrLog::kMemberWithValues;

// Matches either kind, so a test that counts announcements does not depend on whether the member's
// values travelled along.
bool isAnnouncement(Msg const& m) {
  return m.h.kind == kAnnounce || m.h.kind == kWhole;
}

// mount() hands back the base adapter type, so the helper casts down to E's own adapter to reach
// its collection methods. A failed cast would give a null Ptr, which callers use unchecked.
template <class E>
Ptr<typename E::KivNboAttrLogSa> mountOn(Link& link, Ptr<E> const& e,
                                         U32 flags = 0) {
  Ptr<Sab> sa = Kiv::NboAttrLog::mount(e, link.out(), Bits(flags));
  return Ptr<typename E::KivNboAttrLogSa>(
      dynamic_cast<typename E::KivNboAttrLogSa*>(sa.ptr()));
}

// Returns the unassigned EntityId when e has no adapter on this log, so a test can compare with
// EntityId() to show that a member was not announced yet.
template <class E>
EntityId idOn(Link const& link, Ptr<E> const& e) {
  Ptr<Sab> sa = e->kivNboAttrLogSa(OutC(link.out()));
  return sa ? sa->entityId() : EntityId();
}

// The keys 1 to 3 carry the files f1 to f3, so expected messages can be built from the index
// alone.
Ptr<Config> threeInstallations() {
  auto c = configFactory("config");
  for (U32 i : {1u, 2u, 3u}) c->installationIs("f" + std::to_string(i), i);
  return c;
}

// The payload order is fixed: the file and index that the member is constructed from, then the id
// its adapter got on this log.
Msg announce(EntityId parent, std::string file, U32 index, EntityId member) {
  return msg(parent, 260, 1, 0, kAnnounce,
             {Str{std::move(file)}, U32{index}, member});
}

// A new member with its whole state: both values are zero, so nothing
// follows the id.
Msg announceWhole(EntityId parent, std::string file, U32 index,
                  EntityId member) {
  return msg(parent, 260, 1, 0, kWhole,
             {Str{std::move(file)}, U32{index}, member});
}

// ---- Whole-collection transfers

TEST(AttrLogCollection, AMountedConfigDeclaresItselfThenItsCollection) {
  Link link;
  auto c = threeInstallations();
  auto sa = mountOn(link, c);
  auto got = link.pump();
  EntityId const k = sa->entityId();
  // Indexed by installation key, so slot 0 stays unused.
  EntityId m[4];
  for (U32 i : {1u, 2u, 3u}) m[i] = idOn(link, c->installation(i));
  // Order matters to the reader of the log: the declaration goes to the connection's own id 1 and
  // introduces k, and the messages after it are addressed to k. The begin marker has value 0 and
  // the member count 3.
  std::vector<Msg> expected{
      msg(EntityId(1), 136, 1, 0, 0,
          {Section{1}, Type{"Extension::Config"}, Section{3}, Str{"config"},
           Section{4}, k}),
      batchMsg(k, 259, {Kiv::U16{259}, Str{"/mnt/flash/.extensions"}}),
      markerMsg(k, 260, 0, 3)};
  // Each member's whole transfer goes in its announcement: one message.
  for (U32 i : {1u, 2u, 3u})
    expected.push_back(announceWhole(k, "f" + std::to_string(i), i, m[i]));
  // Marker value 2 closes the collection that value 0 opened. The sync report comes last, after
  // the whole state.
  expected.push_back(markerMsg(k, 260, 2));
  expected.push_back(syncMsg(k, 1));
  EXPECT_EQ(got, expected);
  // A set drops duplicates, so a size of 4 proves that the config and its three members have
  // distinct ids.
  std::set<EntityId> ids{k, m[1], m[2], m[3]};
  EXPECT_EQ(ids.size(), 4u);
  for (U32 i : {1u, 2u, 3u}) {
    auto msa = c->installation(i)->kivNboAttrLogSa(OutC(link.out()));
    ASSERT_NE(dynamic_cast<InstallationConfig::KivNboAttrLogSa*>(msa.ptr()),
              nullptr);
    EXPECT_EQ(msa->mountArg(), 1u);
    EXPECT_EQ(msa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
    EXPECT_EQ(link.demux().reactor(msa->entityId()), msa.ptr());
  }
  EXPECT_EQ(link.demux().pendingFlowOuts(), 0u);
}

TEST(AttrLogCollection, AnInterruptedTransferResumesAtTheBookmark) {
  Link link;
  // A quantum of 4 covers the values, the begin marker, f1 and f2. The declaration is the fifth
  // message of the first take().
  link.demux().flowOutQuantumIs(4);
  auto c = threeInstallations();
  auto sa = mountOn(link, c);
  EntityId const k = sa->entityId();
  // Taken before the transfer ends, because the test still asks it for its synced bit and bookmark
  // afterwards.
  auto fo = sa->flowOut();
  // One turn: the values, begin and the first two members.
  link.demux().drainFlowOuts(1);
  auto first = link.take();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2], markerMsg(k, 260, 0, 3));
  EXPECT_EQ(first[3],
            announceWhole(k, "f1", 1, idOn(link, c->installation(1))));
  EXPECT_EQ(first[4],
            announceWhole(k, "f2", 2, idOn(link, c->installation(2))));
  EXPECT_TRUE(fo->hasBookmark());
  // The synced bit has to stay clear until the end marker is out, otherwise f3 would be lost from
  // the transfer.
  EXPECT_FALSE(fo->kivDirtyBitSet0().kivInstallationHasSynced());
  // Members get their adapters as the walk reaches them, so f3 has no id while the bookmark stands
  // at it.
  EXPECT_EQ(idOn(link, c->installation(3)), EntityId());

  auto rest = link.pump();
  std::vector<Msg> configs;
  for (auto const& x : rest)
    if (x.h.entityId == k) configs.push_back(x);
  // The resumed walk goes straight on with f3. A second begin marker here would mean that the
  // transfer had started over.
  EXPECT_EQ(configs,
            (std::vector<Msg>{
                announceWhole(k, "f3", 3, idOn(link, c->installation(3))),
                markerMsg(k, 260, 2), syncMsg(k, 1)}));
  EXPECT_TRUE(fo->kivDirtyBitSet0().kivInstallationHasSynced());
  EXPECT_FALSE(fo->hasBookmark());
}

TEST(AttrLogCollection, ABookmarkedMemberThatWentResumesAtTheNextIndex) {
  Link link;
  // As in the test above, the first turn ends after f2, so the bookmark stands at key 3 with f4
  // still behind it.
  link.demux().flowOutQuantumIs(4);
  auto c = threeInstallations();
  c->installationIs("f4", 4);
  auto sa = mountOn(link, c);
  EntityId const k = sa->entityId();
  link.demux().drainFlowOuts(1);
  link.take();
  c->installationDel(3);  // the bookmark's member
  std::vector<Msg> configs;
  for (auto const& x : link.pump())
    if (x.h.entityId == k) configs.push_back(x);
  // The deletion of key 3 goes out although the peer never saw that member. The walk then finds no
  // member 3 and goes on with f4 inside the same transaction.
  EXPECT_EQ(configs,
            (std::vector<Msg>{
                msg(k, -260, 1, 0, 0, {U32{3}}),
                announceWhole(k, "f4", 4, idOn(link, c->installation(4))),
                markerMsg(k, 260, 2), syncMsg(k, 1)}));
}

TEST(AttrLogCollection, HashCollectionsAnnounceEveryMemberOnceAcrossTurns) {
  Link link;
  // With 20 members and a quantum of 3 the walk has to stop and resume several times, which is
  // where a member could be skipped or repeated.
  link.demux().flowOutQuantumIs(3);
  auto info = infoFactory(InfoKey("a.swix", 1));
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i)
    names.insert(info->rpmIs("p" + std::to_string(i))->name().stdString());
  auto sa = mountOn(link, info);
  // A multiset keeps repeats, so a member announced twice fails the comparison below just as a
  // missing one does.
  std::multiset<std::string> announced;
  int begins = 0, ends = 0;
  for (auto const& x : link.pump()) {
    if (x.h.entityId != sa->entityId()) continue;
    if (isAnnouncement(x)) announced.insert(std::get<Str>(x.v.at(0)).s);
    // The conditional picks the counter itself: marker value 0 adds to begins, other values to
    // ends. Only markers for the rpm collection, attribute 268, are counted.
    if (x.h.kind == Kiv::NboAttrLog::kTransactionMarker && x.h.attrId == 268)
      (std::get<U32>(x.v.at(0)) == 0 ? begins : ends) += 1;
  }
  EXPECT_EQ(announced, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

// ---- Single members

TEST(AttrLogCollection, ANewMemberIsAnnouncedWithItsOwnAdapter) {
  Link link;
  auto c = configFactory("config");
  auto sa = mountOn(link, c);
  link.pump();
  // The log is idle after the pump, so the setter writes the announcement at once. take() below
  // sees it without another drain.
  auto inst = c->installationIs("g.swix", 4);
  auto msa = inst->kivNboAttrLogSa(OutC(link.out()));
  ASSERT_NE(msa, nullptr);
  EXPECT_TRUE(msa->isAnnounced());
  // The announcement carries the member's whole transfer.
  EXPECT_EQ(link.take(), (std::vector<Msg>{announceWhole(
                             sa->entityId(), "g.swix", 4, msa->entityId())}));
  EXPECT_EQ(msa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  // Lookups through the parent give nothing; the member finds its adapter.
  EXPECT_EQ(sa->installationNboAttrLogAdapter(inst), nullptr);

  // Asked again: silent with skipsReannouncement, announced again without.
  auto again = sa->installationNboAttrLogAdapterIs(
      Bits(F::skipsReannouncement), inst, 1, link.out(), nullptr);
  EXPECT_EQ(again.ptr(), msa.ptr());
  EXPECT_TRUE(link.take().empty());
  // The repeated announcement uses the kind without values, since the member's state was already
  // transferred. It keeps the id it had.
  sa->installationNboAttrLogAdapterIs(Bits(), inst, 1, link.out(), nullptr);
  EXPECT_EQ(link.take(), (std::vector<Msg>{announce(sa->entityId(), "g.swix", 4,
                                                    msa->entityId())}));
}

TEST(AttrLogCollection, DeletionsCarryTheNegatedIdAndTheKey) {
  Link link;
  auto c = configFactory("config");
  c->installationIs("f", 7);
  auto status = statusFactory("status");
  auto info = status->infoIs(InfoKey("a.swix", 2));
  auto p = info->rpmIs("p.rpm");
  info->installedRpmIs(p);
  auto csa = mountOn(link, c);
  auto ssa = mountOn(link, status);
  link.pump();
  // Read while info is still a member of status, because the expected deletions of its own rpms
  // are addressed to this id.
  EntityId const i = idOn(link, info);
  c->installationDel(7);
  info->installedRpmDel("p.rpm");
  info->rpmDel("p.rpm");
  status->infoDel(InfoKey("a.swix", 2));
  // The messages follow the order of the calls. A deletion carries the key only: a deleted
  // reference goes by the rpm's name and not by its entity id, and an InfoKey is written as its
  // two fields.
  EXPECT_EQ(link.take(),
            (std::vector<Msg>{
                msg(csa->entityId(), -260, 1, 0, 0, {U32{7}}),
                msg(i, -269, 1, 0, 0, {Str{"p.rpm"}}),
                msg(i, -268, 1, 0, 0, {Str{"p.rpm"}}),
                msg(ssa->entityId(), -258, 1, 0, 0, {Str{"a.swix"}, U32{2}})}));
}

TEST(AttrLogCollection, AKeyStillDirtyForAGoneMemberDrainsAsADeletion) {
  Link link;
  auto c = configFactory("config");
  // With defersWrites the adapter only records which keys changed, so adding and deleting 5 before
  // the drain leaves one dirty key instead of two messages.
  auto sa = mountOn(link, c, F::defersWrites);
  link.pump();
  c->installationIs("f", 5);
  c->installationDel(5);
  auto fo = sa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_NE(fo->kivIsInstallationDirty().find(5), nullptr);
  EXPECT_TRUE(link.take().empty());
  // The drain looks the dirty key up, finds no member and writes the negated id. The peer gets a
  // deletion for a member it was never told about.
  EXPECT_EQ(link.pump(),
            (std::vector<Msg>{msg(sa->entityId(), -260, 1, 0, 0, {U32{5}})}));
}

TEST(AttrLogCollection, AReferenceWaitsUntilTheRpmHasAnId) {
  Link link;
  auto info = infoFactory(InfoKey("a.swix", 1));
  auto isa = mountOn(link, info);
  link.pump();
  auto p = rpmFactory("p.rpm");  // owned by nobody, not on the log
  info->installedRpmIs(p);
  // A reference is written as the id of its target on this log. The rpm has none yet, so the
  // adapter keeps the key dirty and writes nothing.
  EXPECT_TRUE(link.take().empty());
  auto fo = isa->flowOut();
  ASSERT_NE(fo, nullptr);
  EXPECT_TRUE(fo->isStalled());
  EXPECT_NE(fo->kivIsInstalledRpmDirty().find("p.rpm"), nullptr);
  // Stalled: the walk stops at the collection and keeps the key.
  EXPECT_EQ(link.demux().drainFlowOuts(), 0u);
  // The handler returns the attribute at which it stopped, here 269 itself, so a later turn takes
  // up the same collection again.
  EXPECT_EQ(isa->handleAttrFlowOut(269), 269);
  EXPECT_NE(fo->kivIsInstalledRpmDirty().find("p.rpm"), nullptr);

  // Mounting gives the rpm an id, which is what the stalled reference was waiting for. The next
  // pump writes it exactly once.
  auto psa = mountOn(link, p);
  auto got = link.pump();
  Msg const ref = msg(isa->entityId(), 269, 1, 0, 0, {psa->entityId()});
  EXPECT_EQ(std::count(got.begin(), got.end(), ref), 1);
  // With no dirty key left the adapter lets go of its flow-out.
  EXPECT_EQ(isa->flowOut(), nullptr);
}

TEST(AttrLogCollection, AWholeTreeResolvesItsReferencesInTurn) {
  // The Info whose turn comes first refers to an Rpm the other one owns: it
  // reaches installedRpm before the package is announced, stalls there, and
  // writes the reference in a later turn.
  Link link;
  auto status = statusFactory("status");
  status->infoIs(InfoKey("b.swix", 1));
  status->infoIs(InfoKey("a.swix", 1));
  // The order in which status walks its infos is not assumed. Both are taken from the iterator, so
  // first is the one reached first whichever key it has.
  auto it = status->infoIter();
  Ptr<Info> first(it.ptr());
  Ptr<Info> second((++it).ptr());
  auto p = second->rpmIs("p.rpm");
  first->installedRpmIs(p);
  mountOn(link, status);
  auto got = link.pump();
  EntityId const pid = idOn(link, p);
  EntityId const fid = idOn(link, first);
  ASSERT_TRUE(pid.isAssigned());
  auto find = [&](Msg const& m) {
    return std::find(got.begin(), got.end(), m);
  };
  auto begin = find(markerMsg(fid, 269, 0, 1));
  // The rpm's announcement holds its name and then its id, so the id is looked for at position 1.
  auto ann = std::find_if(got.begin(), got.end(), [&](Msg const& m) {
    return isAnnouncement(m) && m.v.size() >= 2 && m.v[1] == Value(pid);
  });
  auto ref = find(msg(fid, 269, 1, 0, 0, {pid}));
  auto end = find(markerMsg(fid, 269, 2));
  ASSERT_NE(ref, got.end());
  // ref is known to be found, so the checks up to it also prove that the begin marker and the
  // announcement exist: a missing one would be got.end() and not less than ref.
  EXPECT_LT(begin, ann);
  EXPECT_LT(ann, ref);
  EXPECT_LT(ref, end);
  for (Ptr<Kiv::Entity> e : {Ptr<Kiv::Entity>(status), Ptr<Kiv::Entity>(first),
                             Ptr<Kiv::Entity>(second), Ptr<Kiv::Entity>(p)})
    EXPECT_EQ(e->kivNboAttrLogSa(OutC(link.out()))->syncMode(),
              Kiv::StreamAdapter::syncModeSynced);
  EXPECT_EQ(link.demux().pendingFlowOuts(), 0u);
  // Four entities and four reactors: the status, both infos and the shared rpm, which has one
  // adapter although two collections hold it.
  EXPECT_EQ(link.demux().reactorCount(), 4u);
}

// ---- Edges of a transfer

TEST(AttrLogCollection, InstantiateSerializeAnnouncesOwnedMembersOnly) {
  Link link;
  auto info = infoFactory(InfoKey("a.swix", 1));
  auto p = info->rpmIs("p.rpm");
  info->installedRpmIs(p);
  auto sa = mountOn(link, info);
  link.pump();
  // The rpm is in two collections, but only 268, which owns it, announces it. The reference in 269
  // writes nothing here.
  sa->kivInstantiateSerialize();
  EXPECT_EQ(link.take(),
            (std::vector<Msg>{msg(sa->entityId(), 268, 1, 0, kAnnounce,
                                  {Str{"p.rpm"}, idOn(link, p)})}));
}

TEST(AttrLogCollection, DoNotificationOfAGoneKeyWritesItsDeletion) {
  Link link;
  auto status = statusFactory("status");
  auto sa = mountOn(link, status);
  link.pump();
  InfoKey key("gone.swix", 9);
  // The status never held this key, so there is no member to announce and the deletion is written
  // from the key passed in.
  sa->doNotification(-258, &key);
  sa->doNotification(258, nullptr);  // no key: nothing
  EXPECT_EQ(link.take(), (std::vector<Msg>{msg(sa->entityId(), -258, 1, 0, 0,
                                               {Str{"gone.swix"}, U32{9}})}));
}

TEST(AttrLogCollection,
     RemountDetachesMembersAndTheNextTransferAnnouncesAgain) {
  Link link;
  auto c = threeInstallations();
  auto sa = mountOn(link, c);
  link.pump();
  // Holds the member adapters directly, because after the remount the installations no longer lead
  // to them.
  std::vector<Ptr<Sab>> members;
  for (U32 i : {1u, 2u, 3u})
    members.push_back(c->installation(i)->kivNboAttrLogSa(OutC(link.out())));
  // A null log takes the adapter off its log together with the adapters of its members, and their
  // reactor slots are released.
  sa->doRemountSelf(nullptr);
  EXPECT_EQ(sa->nboAttrLogOut(), nullptr);
  EXPECT_FALSE(sa->entityId().isAssigned());
  for (auto const& m : members) {
    EXPECT_EQ(m->nboAttrLogOut(), nullptr);
    EXPECT_EQ(link.demux().reactor(m->entityId()), nullptr);
  }
  for (U32 i : {1u, 2u, 3u})
    EXPECT_EQ(c->installation(i)->kivNboAttrLogSa(OutC(link.out())), nullptr);
  EXPECT_EQ(link.demux().reactorCount(), 0u);
  c->extensionsDirIs("/off");  // off every log: nothing
  EXPECT_TRUE(link.take().empty());

  Link other;
  sa->doRemountSelf(other.out());
  EXPECT_TRUE(sa->entityId().isAssigned());
  // The remount alone gives an id. This call starts the transfer on the new log, and all three
  // members are announced there from scratch.
  sa->doSerializeOrphan();
  int announcements = 0;
  for (auto const& m : other.pump()) announcements += isAnnouncement(m);
  EXPECT_EQ(announcements, 3);
}

TEST(AttrLogCollection, TheTypeObjectHookGivesAMemberItsAdapter) {
  Link link;
  auto c = configFactory("config");
  auto sa = mountOn(link, c);
  link.pump();
  auto inst = c->newInstallation("quiet.swix", 2);  // notifies nobody
  EXPECT_EQ(idOn(link, inst), EntityId());
  // The hook gets only the child and the log, and finds the parent's adapter through the child.
  // That is why the announcement is addressed to sa's id.
  Config::KivNboAttrLogSa::kivInstallationChildAttrLogIs(inst, link.out());
  EntityId const m = idOn(link, inst);
  EXPECT_TRUE(m.isAssigned());
  EXPECT_EQ(link.take(),
            (std::vector<Msg>{announce(sa->entityId(), "quiet.swix", 2, m)}));
  // Children of another parent, or of none, are left alone.
  auto loose = Kiv::make<InstallationConfig>("3", "loose", 3);
  Config::KivNboAttrLogSa::kivInstallationChildAttrLogIs(loose, link.out());
  EXPECT_TRUE(link.take().empty());
}

// ---- The peer's member changes

TEST(AttrLogCollection, AMemberAppliedFromThePeerTakesThePeersIdSilently) {
  Link link;
  auto c = configFactory("config");
  auto sa = mountOn(link, c);
  link.pump();
  auto inst = c->installationIs("f.swix", 3);
  EntityId const peerId = idOn(link, inst);
  // Moves the bytes to b's input without letting b process them, so the test can read the frame
  // itself.
  link.pair.transfer(*link.pair.a());

  // End b holds a copy and reads the announcement.
  Kiv::NboAttrLog::Demuxer& b = *link.pair.b();
  auto copy = configFactory("config");
  auto bsa =
      Ptr<Config::KivNboAttrLogSa>(dynamic_cast<Config::KivNboAttrLogSa*>(
          copy->kivNboAttrLogSaIs(Bits(), 0, b.out(), nullptr).ptr()));
  bsa->kivOnInit();
  auto const& in = b.in();
  MsgHeader h;
  ASSERT_TRUE(in->nextHeader(h));
  ASSERT_EQ(h.kind, kWhole);
  in->nextToken();
  Kiv::String8 file = in->nextString();
  U32 index = in->nextU32();
  // Must be set right before the setter: it tells the adapter that the change comes from the peer
  // and that the member's id is the next value in the stream. The setter clears it again.
  bsa->flagIs(F::isApplyingPeerChange, true);
  auto member = copy->installationIs(file, index);
  EXPECT_FALSE(bsa->hasFlag(F::isApplyingPeerChange));
  auto msa = member->kivNboAttrLogSa(OutC(b.out()));
  ASSERT_NE(msa, nullptr);
  EXPECT_EQ(msa->entityId(), peerId);
  EXPECT_TRUE(msa->hasUnifiedEntityId());
  EXPECT_FALSE(msa->hasFlag(F::isAwaitingResync));
  EXPECT_EQ(b.reactor(peerId), msa.ptr());
  // Applying a peer's change must not queue an answer, or both ends would keep sending it to each
  // other.
  EXPECT_EQ(b.out()->bytesQueued(), 0u);
  // The end token comes next, so the setter read the id and nothing beyond it.
  EXPECT_EQ(in->nextToken(), Kiv::Connection::Out::kPayloadEnd);
}

}  // namespace
