// Drift found and mended: b's copy is changed behind the log's back (a
// value, a dropped member, an added member, a flipped reference, for each
// entity type and collection kind), a sync point comes, and the digests
// find the entity that differs, only it is sent again, the copies end equal
// and the counters say what happened.
#include <functional>

#include "tests/support/digest_support.h"

namespace {

using namespace digest_test;
using Kiv::Digest::Verification;

// Keys run from 0 to 5 and the odd ones are forced. The drift cases rely on this: key 40 is sure
// to be new, and keys 2 and 3 are sure to exist.
Ptr<Config> sampleConfig() {
  auto c = Kiv::make<Config>("config");
  c->extensionsDirIs("/mnt/flash/ext");
  for (U32 i = 0; i < 6; ++i)
    c->installationIs(("e" + std::to_string(i) + ".swix").c_str(), i)
        ->forceIs(i % 2);
  return c;
}

// Five infos, f0.swix to f4.swix, whose key pairs the name with the number, each with packages p0
// to p3. Only the odd packages, p1 and p3, are also referenced from `installedRpm`, so a case can
// drop the reference to p1 or add one to p0.
Ptr<Status> sampleStatus() {
  auto s = Kiv::make<Status>("status");
  s->initializationStatusIs(Status::inProgress);
  s->initializationStatusDetailIs("scanning");
  for (U32 i = 0; i < 5; ++i) {
    auto info =
        s->infoIs(InfoKey(("f" + std::to_string(i) + ".swix").c_str(), i));
    info->filepathIs(("/mnt/flash/f" + std::to_string(i)).c_str());
    info->presenceIs(Info::present);
    info->formatIs(Info::formatSwix);
    for (U32 k = 0; k < 4; ++k) {
      auto r = info->rpmIs(("p" + std::to_string(k)).c_str());
      r->versionIs(("1." + std::to_string(k)).c_str());
      // Differs for each package in the tree: f4's p0 gets 100 * 0 + 4 = 4, so the "Rpm U64" case
      // really changes it by writing 7.
      r->installedSizeIs(100 * k + i);
      if (k % 2) info->installedRpmIs(r);
    }
  }
  return s;
}

// a's sample trees, mounted and pumped; b's copies of them.
struct Samples {
  // The members below are built before this body runs, so both trees are already full when
  // mounted. b's copies can only be looked up after the pump has carried them over.
  Samples() {
    sc = Kiv::NboAttrLog::mount(config, w.a().out());
    ss = Kiv::NboAttrLog::mount(status, w.a().out());
    w.pump();
    cb = w.copy<Config>("config");
    sb = w.copy<Status>("status");
  }
  // Declared first and so destroyed last, after the trees, the adapters and b's copies.
  Ends w;
  Ptr<Config> config = sampleConfig();
  Ptr<Status> status = sampleStatus();
  Ptr<Kiv::Entity::KivNboAttrLogSa> sc, ss;
  Ptr<Config> cb;
  Ptr<Status> sb;
};

TEST(DigestRepair, EqualCopiesAreVerifiedAtTheEndOfTheTransfer) {
  Samples s;
  auto& w = s.w;
  auto& config = s.config;
  auto& status = s.status;
  auto& cb = s.cb;
  auto& sb = s.sb;
  ASSERT_TRUE(cb && sb);
  EXPECT_EQ(digestOf(*config), digestOf(*cb));
  EXPECT_EQ(digestOf(*status), digestOf(*sb));
  // Without this, two digests that were both 0 would pass the equality checks above.
  EXPECT_NE(digestOf(*config), 0u);
  EXPECT_EQ(w.b().verification().state, Verification::equal);
  EXPECT_EQ(w.a().verification().state, Verification::equal);
  EXPECT_EQ(w.b().verifier().stats().mismatches, 0u);
  // One summary for each of the two mounted trees. The test never calls verifyNow, so these come
  // with the transfer itself.
  EXPECT_EQ(w.b().verifier().stats().summariesCompared, 2u);
  EXPECT_EQ(w.a().verifier().stats().summariesSent, 2u);
  Kiv::DumpOptions const digests{true};
  EXPECT_EQ(Kiv::canonicalDump(*status, digests),
            Kiv::canonicalDump(*sb, digests));
  // Shows that the option took effect; otherwise the comparison above would be no more than one of
  // plain dumps.
  EXPECT_NE(Kiv::canonicalDump(*status, digests).find("digest: "),
            std::string::npos);
}

// One corruption of b's copy and what its repair must show.
struct Drift {
  char const* name;
  std::function<void(Config&, Status&)> corrupt;
  // The root is 0, its members 1, and packages and references 2. For a member dropped or added it
  // is the depth of that member, not of its holder: a lost package counts as 2 although its info
  // is at 1.
  U32 depth;    // depth of the entity that differs
  // In each row exactly one of the three counts below is 1 and the others are 0, so a repair that
  // asks for more than the one thing that drifted fails the test.
  U64 attrs;    // attributes asked again
  // A member counts once whatever it holds: dropping f3.swix loses four packages and two
  // references as well, yet one request brings all of it back.
  U64 members;  // members asked again
  U64 pruned;   // members b pruned
};

TEST(DigestRepair, DriftIsFoundAndMendedForEachTypeAndCollectionKind) {
  Drift const drifts[] = {
      {"Config scalar",
       [](Config& c, Status&) { c.extensionsDirIs("/elsewhere"); }, 0, 1, 0, 0},
      {"Status scalar",
       [](Config&, Status& s) { s.initializationStatusIs(Status::failed); }, 0,
       1, 0, 0},
      {"InstallationConfig scalar",
       [](Config& c, Status&) {
         // Negating the present value makes this a change whatever the sample holds; key 3 is odd,
         // so it goes from forced to not forced.
         c.installation(3)->forceIs(!c.installation(3)->force());
       },
       1, 1, 0, 0},
      {"Info scalar",
       [](Config&, Status& s) {
         s.info(InfoKey("f2.swix", 2))->statusDetailIs("odd");
       },
       1, 1, 0, 0},
      {"Info enumeration",
       [](Config&, Status& s) {
         s.info(InfoKey("f2.swix", 2))->presenceIs(Info::absent);
       },
       1, 1, 0, 0},
      {"Rpm string",
       [](Config&, Status& s) {
         s.info(InfoKey("f1.swix", 1))->rpm("p2")->versionIs("9.9");
       },
       2, 1, 0, 0},
      {"Rpm U64",
       [](Config&, Status& s) {
         s.info(InfoKey("f4.swix", 4))->rpm("p0")->installedSizeIs(7);
       },
       2, 1, 0, 0},
      {"installation dropped", [](Config& c, Status&) { c.installationDel(2); },
       1, 0, 1, 0},
      {"installation added",
       [](Config& c, Status&) { c.installationIs("x.swix", 40); }, 1, 0, 0, 1},
      {"info dropped",
       [](Config&, Status& s) { s.infoDel(InfoKey("f3.swix", 3)); }, 1, 0, 1,
       0},
      {"info added",
       [](Config&, Status& s) {
         // The value set on the intruding info costs nothing extra: the whole member is pruned, so
         // no attribute is asked for.
         s.infoIs(InfoKey("extra.swix", 9))->filepathIs("/x");
       },
       1, 0, 0, 1},
      {"rpm dropped",
       [](Config&, Status& s) {
         auto i = s.info(InfoKey("f0.swix", 0));
         // p2 is even and so has no reference in the sample. That leaves the package as the only
         // loss, hence one member asked for and not two.
         i->installedRpmDel("p2");
         i->rpmDel("p2");
       },
       2, 0, 1, 0},
      {"rpm added",
       [](Config&, Status& s) {
         s.info(InfoKey("f0.swix", 0))->rpmIs("extra");
       },
       2, 0, 0, 1},
      {"reference dropped",
       [](Config&, Status& s) {
         s.info(InfoKey("f1.swix", 1))->installedRpmDel("p1");
       },
       2, 0, 1, 0},
      {"reference added",
       [](Config&, Status& s) {
         auto i = s.info(InfoKey("f1.swix", 1));
         // p0 is already in `rpm`, so only the reference is surplus. The repair has to prune that
         // and leave the package alone.
         i->installedRpmIs(i->rpm("p0"));
       },
       2, 0, 0, 1},
      {"reference flipped",
       [](Config&, Status& s) {
         // Same key, another entity: f2's p3 instead of f1's own.
         s.info(InfoKey("f1.swix", 1))
             ->installedRpmIs(s.info(InfoKey("f2.swix", 2))->rpm("p3"));
       },
       2, 0, 1, 0},
  };
  for (Drift const& d : drifts) {
    SCOPED_TRACE(d.name);
    // Built afresh for each case, so the counters checked below start from the same state and no
    // drift carries over from the case before.
    Samples s;
    auto& w = s.w;
    auto& config = s.config;
    auto& status = s.status;
    auto& cb = s.cb;
    auto& sb = s.sb;
    ASSERT_TRUE(cb && sb);
    ASSERT_EQ(w.b().verification().state, Verification::equal);
    // Taken from a before the drift. Comparing b's copies with these, rather than with a's trees
    // at the end, also catches a drift that flowed back into a and left both sides equal but
    // wrong.
    std::string const wantConfig = Kiv::canonicalDump(*config);
    std::string const wantStatus = Kiv::canonicalDump(*status);

    // The handler is set after the first transfer, so the list holds only what the drift and its
    // repair bring about.
    std::vector<Kiv::Digest::Event> events;
    w.b().verifier().handlerIs(
        [&](Kiv::NboAttrLog::Demuxer&, Kiv::Digest::Event const& e) {
          events.push_back(e);
        });
    // Both trees are suspended because `corrupt` is handed both, although each case changes just
    // one of them.
    behindTheLog(w.b(), *cb, [&] {
      behindTheLog(w.b(), *sb, [&] { d.corrupt(*cb, *sb); });
    });
    // Not a byte, nor a walk to write one later: the suspension covered
    // the whole tree, down to the entity changed.
    EXPECT_EQ(w.b().out()->bytesQueued(), 0u);
    EXPECT_EQ(w.b().pendingFlowOuts(), 0u);
    // One difference out of the four is enough, since a case leaves the other tree as it was. A
    // case that changed nothing would stop here instead of failing later in the counters.
    bool const changed = Kiv::canonicalDump(*cb) != wantConfig ||
                         Kiv::canonicalDump(*sb) != wantStatus ||
                         digestOf(*cb) != digestOf(*config) ||
                         digestOf(*sb) != digestOf(*status);
    ASSERT_TRUE(changed);
    // Has to come before verifyNow, which causes traffic of its own; here a silent log still shows
    // as 0.
    EXPECT_EQ(w.pump(), 0u) << "the log heard of the corruption";

    // a only starts the check. b compares, asks and prunes while the pump runs, which is why most
    // counters below are read at b.
    w.a().verifier().verifyNow();
    w.pump();
    EXPECT_EQ(Kiv::canonicalDump(*cb), wantConfig);
    EXPECT_EQ(Kiv::canonicalDump(*sb), wantStatus);
    EXPECT_EQ(digestOf(*cb), digestOf(*config));
    EXPECT_EQ(digestOf(*sb), digestOf(*status));
    auto const& st = w.b().verifier().stats();
    // One mismatch means that the first round of repair was enough; a further round that still
    // found a difference would count again.
    EXPECT_EQ(st.mismatches, 1u);
    EXPECT_EQ(st.repairsCompleted, 1u);
    EXPECT_EQ(st.lastDepth, d.depth);
    EXPECT_EQ(st.attrsRequested, d.attrs);
    EXPECT_EQ(st.membersRequested, d.members);
    EXPECT_EQ(st.membersPruned, d.pruned);
    // What a sent again must match what b asked for. An added member is 0 on both sides, because b
    // prunes it without needing anything from a.
    EXPECT_EQ(w.a().verifier().stats().attrsResent, d.attrs);
    EXPECT_EQ(w.a().verifier().stats().membersResent, d.members);
    EXPECT_EQ(w.b().verification().state, Verification::equal);
    EXPECT_EQ(w.a().verification().state, Verification::equal);
    // Stops the test before front() and back() could be called on an empty list; two entries also
    // make sure that they are different events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, Kiv::Digest::Event::mismatch);
    EXPECT_EQ(events.back().kind, Kiv::Digest::Event::repaired);
  }
}

// What a repair prunes reaches the copy's observers as a resync of the
// peer's, like an end marker's prunes.
struct PruneSeen : Config::Notifiee {
  std::vector<std::string> seen;
  void onInstallation(U32 i) override {
    // Read inside the callback, while the change is being delivered. Null stands for a local
    // change, and `isResync` tells a repair's change from an ordinary one of the peer's.
    auto const* pc = Kiv::NboAttrLog::peerChange();
    seen.push_back(std::to_string(i) +
                   (pc ? (pc->isResync ? " resync" : " peer") : " local"));
  }
};

TEST(DigestRepair, APruneIsAResyncOfThePeersForObservers) {
  Ends w;
  auto config = sampleConfig();
  auto sc = Kiv::NboAttrLog::mount(config, w.a().out());
  w.pump();
  auto cb = w.copy<Config>("config");
  ASSERT_TRUE(cb);
  behindTheLog(w.b(), *cb, [&] { cb->installationIs("x.swix", 40); });
  // Attached only after key 40 was added, so that local change is not recorded and the list shows
  // the repair alone.
  auto seen = Kiv::make<PruneSeen>();
  seen->isRegisteredNotifieeIs(true);
  seen->notifierIs(cb);
  w.a().verifier().verifyNow();
  w.pump();
  EXPECT_FALSE(cb->installation(40));
  EXPECT_EQ(seen->seen, std::vector<std::string>{"40 resync"});
}

}  // namespace

namespace {

using namespace digest_test;

// Any change an Info copy is told of.
struct InfoSeen : Info::NotifieeConst {
  // Borrowed from the test: both observers add to the same int, which has to outlive them.
  int* count;
  explicit InfoSeen(int* c) : count(c) {}
  void onFilepath() override { ++*count; }
  void onStatusDetail() override { ++*count; }
  void onPresence() override { ++*count; }
  void onRpm(Kiv::Name) override { ++*count; }
  void onInstalledRpm(Kiv::Name) override { ++*count; }
};

// One file in several generations: drift in one generation is mended in
// that generation alone; the copies of the others stay the same objects
// and hear of nothing.
TEST(DigestRepair, OnlyTheDriftedGenerationOfAFileIsRestored) {
  Drift const drifts[] = {
      {"a value of generation 2",
       [](Config&, Status& s) {
         s.info(InfoKey("g.swix", 2))->statusDetailIs("odd");
       },
       1, 1, 0, 0},
      {"generation 2 dropped",
       [](Config&, Status& s) { s.infoDel(InfoKey("g.swix", 2)); }, 1, 0, 1, 0},
      {"a package of generation 2",
       [](Config&, Status& s) {
         s.info(InfoKey("g.swix", 2))->rpm("p1")->versionIs("9.9");
       },
       2, 1, 0, 0},
      {"generation 4 added",
       [](Config&, Status& s) { s.infoIs(InfoKey("g.swix", 4)); }, 1, 0, 0, 1},
  };
  for (Drift const& d : drifts) {
    SCOPED_TRACE(d.name);
    Ends w;
    auto status = Kiv::make<Status>("status");
    // Each value contains its generation, so content restored from the wrong one would show in the
    // dump. Generation 4 stays free for the case that adds it.
    for (U32 g = 1; g <= 3; ++g) {
      auto info = status->infoIs(InfoKey("g.swix", g));
      info->filepathIs(("/mnt/flash/g" + std::to_string(g)).c_str());
      info->statusDetailIs(("generation " + std::to_string(g)).c_str());
      for (char const* p : {"p0", "p1"})
        info->rpmIs(p)->versionIs(("1." + std::to_string(g)).c_str());
    }
    auto sa = Kiv::NboAttrLog::mount(status, w.a().out());
    w.pump();
    auto sb = w.copy<Status>("status");
    ASSERT_TRUE(sb);
    ASSERT_EQ(w.b().verification().state, Verification::equal);
    std::string const want = Kiv::canonicalDump(*status);
    int heard = 0;
    std::vector<Ptr<InfoSeen>> seen;
    std::vector<Ptr<Info>> others;
    for (U32 g : {1u, 3u}) {
      // Kept to compare identity after the repair: a copy that was deleted and rebuilt with equal
      // content would pass the dump check but not this one.
      others.push_back(sb->info(InfoKey("g.swix", g)));
      auto n = Kiv::make<InfoSeen>(&heard);
      n->isRegisteredNotifieeIs(true);
      n->notifierIs(others.back());
      seen.push_back(n);
    }
    // Never mounted; it only fills the Config parameter of `corrupt`, which these cases ignore.
    auto unused = Kiv::make<Config>("unused");
    behindTheLog(w.b(), *sb, [&] { d.corrupt(*unused, *sb); });
    ASSERT_NE(digestOf(*sb), digestOf(*status));
    w.a().verifier().verifyNow();
    w.pump();
    EXPECT_EQ(Kiv::canonicalDump(*sb), want);
    EXPECT_EQ(digestOf(*sb), digestOf(*status));
    auto const& st = w.b().verifier().stats();
    EXPECT_EQ(st.mismatches, 1u);
    EXPECT_EQ(st.lastDepth, d.depth);
    EXPECT_EQ(st.attrsRequested, d.attrs);
    EXPECT_EQ(st.membersRequested, d.members);
    EXPECT_EQ(st.membersPruned, d.pruned);
    EXPECT_EQ(sb->info(InfoKey("g.swix", 1)), others[0]);
    EXPECT_EQ(sb->info(InfoKey("g.swix", 3)), others[1]);
    // Covers the corruption as well as the repair, since the observers were attached before both.
    EXPECT_EQ(heard, 0);
  }
}

}  // namespace
