// Digest messages from a peer that cannot be trusted: bounded (no unbounded
// queue, no endless loop), ids checked, and a resend only ever sends the
// owner's own data. A read-only peer may verify and have its copy mended,
// and the owner's tree never takes anything from it. Drift the owner's log
// cannot mend ends as `differs`, and an interval brings summaries by itself.
#include <chrono>

#include "tests/support/digest_support.h"

namespace {

using namespace digest_test;
using Kiv::Digest::Verification;
namespace NA = Kiv::NboAttrLog;

Ptr<Status> smallStatus() {
  auto s = Kiv::make<Status>("status");
  auto info = s->infoIs(InfoKey("a.swix", 1));
  info->filepathIs("/a");
  for (char const* n : {"p0", "p1", "p2"}) info->rpmIs(n)->versionIs("1");
  info->installedRpmIs(info->rpm("p1"));
  return s;
}

// Frames a peer writes, as they would arrive: each value of `values` is a
// (tag, value) pair.
struct Frame {
  Kiv::AttributeId attr;
  std::vector<std::pair<Kiv::U8, U64>> values;
};

void send(NA::Demuxer& to, std::vector<Frame> const& frames) {
  NA::Out out(1u << 20);
  for (Frame const& f : frames) {
    out.nextHeaderIs({NA::kConnectionEntityId, f.attr, 1, 0, 0, 0});
    out.putToken(Kiv::Connection::Out::kPayloadBegin);
    for (auto const& [tag, v] : f.values) switch (tag) {
        case Kiv::Wire::kU32:
          out.putU32(static_cast<U32>(v));
          break;
        case Kiv::Wire::kU64:
          out.putU64(v);
          break;
        case Kiv::Wire::kEntityId:
          out.putEntityId(v);
          break;
        default:
          out.putInt(static_cast<std::int32_t>(v));
      }
    out.putToken(Kiv::Connection::Out::kPayloadEnd);
  }
  Kiv::Connection::moveBytes(out, *to.in());
}

constexpr Kiv::U8 u32 = Kiv::Wire::kU32, u64 = Kiv::Wire::kU64,
                  eid = Kiv::Wire::kEntityId, i32 = Kiv::Wire::kInt;

Frame query(U32 q, U64 id, Kiv::AttributeId attr, U32 level, U64 prefix) {
  return {NA::kDigestQueryAttr,
          {{u32, q},
           {eid, id},
           {i32, static_cast<U64>(attr)},
           {u32, level},
           {u64, prefix}}};
}

struct Mounted {
  explicit Mounted(InProcessPair::Options o = {}) : w(o) {
    sa = Kiv::NboAttrLog::mount(status, w.a().out());
    w.pump();
    copy = w.copy<Status>("status");
  }
  Ends w;
  Ptr<Status> status = smallStatus();
  Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
  Ptr<Status> copy;
  U64 rootId() const { return sa->entityId().value(); }
};

TEST(DigestInput, MalformedRequestsAreRefusedBeforeTheyCostAnything) {
  struct Bad {
    char const* name;
    Frame frame;
  };
  Mounted m;
  U64 const root = m.rootId();
  Bad const bad[] = {
      {"level past the last", query(1, root, 258, 16, 0)},
      {"prefix wider than its level", query(1, root, 258, 1, 16)},
      {"resend of an unknown kind",
       {NA::kDigestResendAttr, {{eid, root}, {u32, 7}}}},
      {"resend of too many attributes",
       {NA::kDigestResendAttr, {{eid, root}, {u32, 0}, {u32, 100000}}}},
      {"verdict of an unknown state",
       {NA::kDigestVerdictAttr, {{u64, 0}, {eid, root}, {u32, 9}}}},
      {"summary cut short", {NA::kDigestSummaryAttr, {{u32, 0}, {u64, 1}}}},
  };
  for (Bad const& b : bad) {
    SCOPED_TRACE(b.name);
    send(m.w.a(), {b.frame});
    EXPECT_THROW(m.w.a().processInput(), Kiv::Exception);
    EXPECT_TRUE(m.w.a().isOpen());
  }
  // The tree is as it was, and the connection still works.
  std::string const before = Kiv::canonicalDump(*m.status);
  m.w.a().verifier().verifyNow();
  m.w.pump();
  EXPECT_EQ(Kiv::canonicalDump(*m.status), before);
  EXPECT_EQ(Kiv::canonicalDump(*m.copy), before);
  EXPECT_EQ(m.w.b().verification().state, Verification::equal);
}

TEST(DigestInput, RequestsThatNameNothingChangeNothing) {
  Mounted m;
  U64 const ignored = m.w.a().ignoredMessages();
  U64 const written = m.w.a().out()->framesWritten();
  send(m.w.a(),
       {
           // Ids nobody holds, or that name no collection.
           {NA::kDigestResendAttr,
            {{eid, 0x7777}, {u32, 0}, {u32, 1}, {i32, 259}}},
           {NA::kDigestResendAttr,
            {{eid, m.rootId()}, {u32, 1}, {i32, 259}, {eid, m.rootId()}}},
           {NA::kDigestResendAttr,
            {{eid, m.rootId()}, {u32, 2}, {i32, 258}, {u64, 1}}},
           // A reply to a query never made.
           {NA::kDigestReplyAttr, {{u32, 99}, {u64, 0}, {u32, 2}}},
           {NA::kDigestVerdictAttr, {{u64, 0}, {eid, 0x7777}, {u32, 1}}},
       });
  EXPECT_EQ(m.w.a().processInput(), 5u);
  EXPECT_EQ(m.w.a().ignoredMessages() - ignored, 5u);
  m.w.a().drainFlowOuts();
  EXPECT_EQ(m.w.a().out()->framesWritten(), written);
  // A query about an id nobody holds is answered "gone".
  send(m.w.a(), {query(5, 0x7777, 0, 0, 0)});
  m.w.a().processInput();
  EXPECT_EQ(m.w.a().out()->framesWritten(), written + 1);
}

TEST(DigestInput, QueuedRepliesAreBoundedPerConnection) {
  // a's log is small and nobody takes its bytes: replies queue up.
  Mounted m(InProcessPair::Options{4096, 1u << 20});
  std::vector<Frame> flood;
  for (U32 i = 0; i < Kiv::Digest::Verifier::kMaxQueued + 200; ++i)
    flood.push_back(query(i, m.rootId(), 0, 0, 0));
  send(m.w.a(), flood);
  try {
    m.w.a().processInput();
    FAIL() << "no limit";
  } catch (Kiv::Exception const& x) {
    EXPECT_NE(x.message().view().find("digest messages queued"),
              std::string_view::npos);
  }
  // It stopped part way: what was not written stays bounded.
  EXPECT_LT(m.w.a().verifier().stats().queriesServed, flood.size());
  EXPECT_GE(m.w.a().verifier().stats().queriesServed,
            Kiv::Digest::Verifier::kMaxQueued);
}

TEST(DigestInput, AResendIsOnlyEverServedFromTheOwnersTree) {
  Mounted m;
  std::string const want = Kiv::canonicalDump(*m.status);
  // b's copy drifts, and a hostile owner asks b to send it back: b holds a
  // copy, so it sends nothing.
  behindTheLog(m.w.b(), *m.copy, [&] {
    m.copy->info(InfoKey("a.swix", 1))->filepathIs("/mine");
  });
  auto csa = m.copy->kivNboAttrLogSa(Ptr<NA::Out const>(m.w.b().out()));
  U64 const written = m.w.b().out()->framesWritten();
  auto info = m.copy->info(InfoKey("a.swix", 1));
  auto isa = info->kivNboAttrLogSa(Ptr<NA::Out const>(m.w.b().out()));
  send(m.w.b(),
       {{NA::kDigestResendAttr,
         {{eid, isa->entityId().value()}, {u32, 0}, {u32, 1}, {i32, 261}}},
        {NA::kDigestResendAttr,
         {{eid, csa->entityId().value()},
          {u32, 1},
          {i32, 258},
          {eid, isa->entityId().value()}}}});
  m.w.b().processInput();
  m.w.b().drainFlowOuts();
  EXPECT_EQ(m.w.b().out()->framesWritten(), written);
  EXPECT_EQ(m.w.b().verifier().stats().attrsResent, 0u);
  EXPECT_EQ(m.w.b().verifier().stats().membersResent, 0u);
  m.w.pump();
  EXPECT_EQ(Kiv::canonicalDump(*m.status), want);
}

TEST(DigestInput, AReadOnlyPeerVerifiesAndIsMendedWithoutTouchingTheOwner) {
  Ends w;
  w.b().rootFlagsIs([](Kiv::KivType const&, Kiv::Name const&) {
    return Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(
        Kiv::SaFlag::isReadOnlyMount);
  });
  auto status = smallStatus();
  auto sa = Kiv::NboAttrLog::mount(status, w.a().out(),
                                   Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(
                                       Kiv::SaFlag::hasReadOnlyPeer));
  for (Kiv::AttributeId a = NA::kDigestSummaryAttr; a <= NA::kDigestResendAttr;
       ++a)
    EXPECT_TRUE(sa->readOnlyRemoteOk(a)) << a;
  for (Kiv::AttributeId a : {6, 144, 258, -258, 135, 138})
    EXPECT_FALSE(sa->readOnlyRemoteOk(a)) << a;
  w.pump();
  auto copy = w.copy<Status>("status");
  ASSERT_TRUE(copy);
  EXPECT_EQ(w.b().verification().state, Verification::equal);
  std::string const want = Kiv::canonicalDump(*status);
  auto info = copy->info(InfoKey("a.swix", 1));
  behindTheLog(w.b(), *copy, [&] {
    info->rpm("p2")->versionIs("2");
    info->rpmDel("p0");
    info->rpmIs("p9");
    info->installedRpmDel("p1");
  });
  w.a().verifier().verifyNow();
  w.pump();
  EXPECT_EQ(Kiv::canonicalDump(*copy), want);
  EXPECT_EQ(Kiv::canonicalDump(*status), want);
  EXPECT_EQ(w.b().verification().state, Verification::equal);
  EXPECT_EQ(w.b().verifier().stats().repairsCompleted, 1u);
  // An entity-addressed digest message from the read-only peer is allowed
  // and skipped.
  U64 const ignored = w.a().ignoredMessages();
  auto bsa = copy->kivNboAttrLogSa(Ptr<NA::Out const>(w.b().out()));
  w.b().out()->nextHeaderIs(
      {bsa->entityId(), NA::kDigestQueryAttr, 1, 0, 0, 0});
  w.b().out()->putToken(Kiv::Connection::Out::kPayloadBegin);
  w.b().out()->putToken(Kiv::Connection::Out::kPayloadEnd);
  w.pair.transfer(w.b());
  EXPECT_NO_THROW(w.a().processInput());
  EXPECT_EQ(w.a().ignoredMessages(), ignored + 1);
  EXPECT_EQ(Kiv::canonicalDump(*status), want);
}

TEST(DigestInput, DriftTheOwnersLogCannotMendEndsAsDiffers) {
  Mounted m;
  std::vector<Kiv::Digest::Event::Kind> events;
  m.w.b().verifier().handlerIs([&](NA::Demuxer&, Kiv::Digest::Event const& e) {
    events.push_back(e.kind);
  });
  // The owner changes a package with its adapter suspended: nothing it
  // sends again can reach b.
  auto rpm = m.status->info(InfoKey("a.swix", 1))->rpm("p1");
  auto rsa = rpm->kivNboAttrLogSa(Ptr<NA::Out const>(m.w.a().out()));
  rsa->flagIs(Kiv::SaFlag::isOutputSuppressed, true);
  rpm->versionIs("silent");
  m.w.a().verifier().verifyNow();
  m.w.pump();
  EXPECT_EQ(m.w.b().verification().state, Verification::differs);
  EXPECT_EQ(m.w.a().verification().state, Verification::differs);
  auto const& st = m.w.b().verifier().stats();
  EXPECT_EQ(st.repairsFailed, 1u);
  EXPECT_EQ(st.mismatches, Kiv::Digest::Verifier::kMaxRounds + 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), Kiv::Digest::Event::mismatch);
  EXPECT_EQ(events.back(), Kiv::Digest::Event::failed);
  // Once the owner's log carries it again, the next sync point mends it.
  rsa->flagIs(Kiv::SaFlag::isOutputSuppressed, false);
  m.w.a().verifier().verifyNow();
  m.w.pump();
  EXPECT_EQ(m.w.b().verification().state, Verification::equal);
  EXPECT_EQ(Kiv::canonicalDump(*m.copy), Kiv::canonicalDump(*m.status));
}

TEST(DigestInput, AnIntervalBringsSummariesByItself) {
  Mounted m;
  U64 const sent = m.w.a().verifier().stats().summariesSent;
  m.w.a().verifier().intervalIs(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    auto const t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 <
           std::chrono::milliseconds(3)) {
    }
    m.w.pump();
  }
  EXPECT_GE(m.w.a().verifier().stats().summariesSent, sent + 3);
  EXPECT_EQ(m.w.b().verifier().stats().mismatches, 0u);
  Verification const v = m.w.b().verification();
  EXPECT_EQ(v.state, Verification::equal);
  EXPECT_GT(v.asOfMessage, 0u);
}

}  // namespace
