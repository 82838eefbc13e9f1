// The notification pass and the notifiee family, on InstallationConfig.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/StreamAdapter.h"

namespace {

using Extension::InstallationConfig;
using Log = std::vector<std::string>;

// Logs a tag for each callback and then runs an optional hook, with which a test changes the
// entity or the list in the middle of a pass. The tag is written first, so entries from a nested
// pass follow the entry of the callback that started it.
class Recorder : public InstallationConfig::Notifiee {
 public:
  Recorder(std::string tag, Log* log, bool* destroyed = nullptr)
      : tag_(std::move(tag)), log_(log), destroyed_(destroyed) {}
  ~Recorder() override {
    // The flag belongs to the test and lets it see the moment of destruction without touching the
    // dead object.
    if (destroyed_) *destroyed_ = true;
  }
  void onForce() override {
    log_->push_back(tag_);
    if (onForceHook) onForceHook();
  }
  void onIsNondestructing() override { log_->push_back(tag_ + ":nd"); }
  void onZeroReferences() override {
    log_->push_back(tag_ + ":zero");
    if (onZeroHook) onZeroHook();
  }
  void onNotificationException(Kiv::AttributeId id) override {
    log_->push_back(tag_ + ":exc" + std::to_string(id));
    // Lets a test make the exception handler itself fail, once the report has been logged.
    if (rethrow) throw std::runtime_error("again");
  }
  std::function<void()> onForceHook, onZeroHook;
  bool rethrow = false;

 private:
  std::string tag_;
  Log* log_;
  bool* destroyed_;
};

// A notifiee whose reactor is a stream adapter, as the log's adapters are.
class FakeSa : public Kiv::Entity::KivNboAttrLogSa {};
// It differs from Recorder only in its reactor; that alone must make the entity's list treat it as
// a stream adapter.
class SaRecorder : public Recorder {
 public:
  using Recorder::Recorder;
  Kiv::Ptr<Kiv::PtrInterface> kivReactor() const override { return sa_; }
  Kiv::PtrInterface* kivRawReactor() const override { return sa_.ptr(); }

 private:
  Kiv::Ptr<FakeSa> sa_ = Kiv::make<FakeSa>();
};

// Builds a notifiee of type N, registers it and binds it to e, which puts it on the list. The
// order of the attach calls in a test therefore decides the expected order of the log.
template <class N = Recorder>
Kiv::Ptr<N> attach(Kiv::Ptr<InstallationConfig> const& e, std::string tag,
                   Log* log, bool* destroyed = nullptr) {
  auto n = Kiv::make<N>(std::move(tag), log, destroyed);
  n->isRegisteredNotifieeIs(true);
  n->notifierIs(e);
  return n;
}

struct NotificationPass : ::testing::Test {
  // The flag force starts as false, so forceIs(true) is a change and starts a pass.
  Kiv::Ptr<InstallationConfig> e =
      Kiv::make<InstallationConfig>("3", "a.swix", 3);
  Log log;
};

TEST_F(NotificationPass, StreamAdaptersFirstMostRecentFirstOthersInOrder) {
  auto a = attach(e, "A", &log);
  auto s1 = attach<SaRecorder>(e, "S1", &log);
  auto b = attach(e, "B", &log);
  auto s2 = attach<SaRecorder>(e, "S2", &log);
  e->forceIs(true);
  // Stream adapters go in at the front and others at the back. The list grows as A; S1 A; S1 A B;
  // S2 S1 A B.
  EXPECT_EQ(log, (Log{"S2", "S1", "A", "B"}));
  EXPECT_EQ(e->kivNotifiees().head(), s2.ptr());
  EXPECT_EQ(e->kivNotifiees().tail(), b.ptr());
}

TEST_F(NotificationPass, EqualValueNotifiesNobodyAndChangeNotifiesOnce) {
  auto a = attach(e, "A", &log);
  e->forceIs(false);
  EXPECT_TRUE(log.empty());
  e->forceIs(true);
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A"}));
  EXPECT_TRUE(e->force());
}

TEST_F(NotificationPass, ThrowingCallbackIsReportedToItselfAlone) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  auto c = attach(e, "C", &log);
  // The exception ends B's callback alone: B is told with id 260, C is still called, and the
  // caller of forceIs sees nothing.
  b->onForceHook = [] { throw std::runtime_error("boom"); };
  EXPECT_NO_THROW(e->forceIs(true));
  EXPECT_EQ(log, (Log{"A", "B", "B:exc260", "C"}));
  EXPECT_TRUE(e->force());
}

TEST_F(NotificationPass, ThrowingExceptionHandlerStopsThePass) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  a->onForceHook = [] { throw 42; };  // any type is caught
  a->rethrow = true;
  // An exception from the handler is not caught again: it leaves forceIs and B is not called. The
  // new value stays, because it was stored before the pass began.
  EXPECT_THROW(e->forceIs(true), std::runtime_error);
  EXPECT_EQ(log, (Log{"A", "A:exc260"}));
  EXPECT_TRUE(e->force());
}

TEST_F(NotificationPass, NotifieeReleasedDuringPassIsDestroyedUncalled) {
  bool bDestroyed = false;
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log, &bDestroyed);
  auto c = attach(e, "C", &log);
  // The list does not own its notifiees. The test's pointer is the last reference to B, so B dies
  // here and the running pass must skip it.
  a->onForceHook = [&] { b = nullptr; };
  e->forceIs(true);
  EXPECT_TRUE(bDestroyed);
  EXPECT_EQ(log, (Log{"A", "C"}));
  EXPECT_EQ(e->kivNotifiees().count(), 2u);
}

TEST_F(NotificationPass, UnregisteredButHeldNotifieeIsStillCalled) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  // B leaves the list but the test still holds it, so this pass calls it once more; the next one
  // does not.
  a->onForceHook = [&] { b->isRegisteredNotifieeIs(false); };
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A", "B"}));
  log.clear();
  e->forceIs(false);
  EXPECT_EQ(log, (Log{"A"}));
}

TEST_F(NotificationPass, NotifieeRegisteredDuringPassWaitsForTheNext) {
  Kiv::Ptr<Recorder> late;
  auto a = attach(e, "A", &log);
  a->onForceHook = [&] {
    // The hook runs again in the second pass, so the guard keeps it from attaching another
    // notifiee.
    if (!late) late = attach(e, "L", &log);
  };
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A"}));
  e->forceIs(false);
  EXPECT_EQ(log, (Log{"A", "A", "L"}));
}

TEST_F(NotificationPass, CallbackChangingTheEntityRunsANestedPass) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  a->onForceHook = [&] {
    // The condition ends the recursion: in the nested pass force is already false. A's callback
    // starts the nested pass, which calls A and B before the outer pass gets to B.
    if (e->force()) e->forceIs(false);
  };
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A", "A", "B", "B"}));
  EXPECT_FALSE(e->force());
}

TEST_F(NotificationPass, NotifieeReleasingItselfFinishesItsCallback) {
  bool aDestroyed = false;
  auto a = attach(e, "A", &log, &aDestroyed);
  auto b = attach(e, "B", &log);
  // The hook clears a, so it needs another way to reach the notifiee while it runs.
  Recorder* raw = a.ptr();
  raw->onForceHook = [&] {
    a = nullptr;  // the pass still holds it
    EXPECT_FALSE(aDestroyed);
    raw->onForceHook = nullptr;
  };
  e->forceIs(true);
  // The pass gives up its hold before forceIs returns, so the notifiee is gone by now.
  EXPECT_TRUE(aDestroyed);
  EXPECT_EQ(log, (Log{"A", "B"}));
  EXPECT_EQ(e->kivNotifiees().count(), 1u);
}

// A notifiee that holds itself where it must, as the log's adapters do.
class Guarding : public Recorder {
 public:
  Guarding(std::string tag, Log* log, bool* destroyed = nullptr)
      : Recorder(std::move(tag), log, destroyed) {
    kivGuardsItselfIs(true);
  }
};

// Only a lone listener that guards itself is called without the hold;
// among others, or without the flag, it is held while called, and every
// listener is called once.
TEST_F(NotificationPass, OnlyALoneListenerThatGuardsItselfGoesUnheld) {
  for (bool guards : {true, false})
    for (bool alone : {true, false}) {
      SCOPED_TRACE(std::string(guards ? "guards" : "plain") +
                   (alone ? ", alone" : ", with another"));
      log.clear();
      auto ent = Kiv::make<InstallationConfig>("4", "b.swix", 4);
      // Both branches of the conditional need one type, hence the explicit conversion to a pointer
      // to Recorder.
      Kiv::Ptr<Recorder> n =
          guards ? Kiv::Ptr<Recorder>(attach<Guarding>(ent, "N", &log))
                 : attach(ent, "N", &log);
      Kiv::Ptr<Recorder> other;
      if (!alone) other = attach(ent, "O", &log);
      // Taken outside the pass, so that any extra reference seen in the callback is the hold of
      // the pass itself.
      Kiv::U32 const refs = n->references();
      Kiv::U32 during = 0;
      n->onForceHook = [&] { during = n->references(); };
      ent->forceIs(true);
      // With guards and alone both true the count stays the same; the other three combinations add
      // one.
      EXPECT_EQ(during, refs + (guards && alone ? 0 : 1));
      EXPECT_EQ(log, (alone ? Log{"N"} : Log{"N", "O"}));
      // The hook refers to a local variable of this round, so it is removed before that variable
      // goes out of scope.
      n->onForceHook = nullptr;
    }
}

TEST_F(NotificationPass, ListChangingInANestedPassKeepsTheOuterPassOrder) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  auto c = attach(e, "C", &log);
  Kiv::Ptr<Recorder> late;
  // A changes the entity again; in that nested pass B detaches C and a
  // late notifiee attaches. The outer pass still calls B and C (C is held),
  // and neither pass calls the late one.
  a->onForceHook = [&] {
    if (e->force()) e->forceIs(false);
  };
  b->onForceHook = [&] {
    if (!late) {
      c->isRegisteredNotifieeIs(false);
      late = attach(e, "L", &log);
    }
  };
  e->forceIs(true);
  // The outer pass calls A, whose change starts the nested pass A, B, C; then the outer pass goes
  // on with B and C. After this the list is A, B, L, which gives the second log below.
  EXPECT_EQ(log, (Log{"A", "A", "B", "C", "B", "C"}));
  log.clear();
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A", "A", "B", "L", "B", "L"}));
}

TEST_F(NotificationPass, ThrowingCallbackAfterAListChangeIsReportedToItself) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  auto c = attach(e, "C", &log);
  Kiv::Ptr<Recorder> late;
  // Attaching during A's callback alters the list before B is reached. The later exception must
  // still be reported to B, and not to whichever notifiee now has its place.
  a->onForceHook = [&] { late = attach(e, "L", &log); };
  b->onForceHook = [] { throw std::runtime_error("boom"); };
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"A", "B", "B:exc260", "C"}));
}

TEST(NotificationPassEntity, EntityDyingDuringThePassLetsTheRestBeCalled) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  // Strong notifiees would keep the entity alive, and the release in the hook would not be the
  // last.
  a->isWeakReferenceIs(true);
  b->isWeakReferenceIs(true);
  InstallationConfig* raw = e.ptr();
  // A drops the last reference: the entity and its list go mid-pass.
  a->onForceHook = [&] { e = nullptr; };
  // Called through the raw pointer because the hook empties e. The pass must not read the entity
  // after A's callback; B is still called from what the pass had gathered. The pointer is dangling
  // once this returns.
  raw->forceIs(true);
  // The last release runs the zero-references pass inside the first.
  EXPECT_EQ(log, (Log{"A", "A:zero", "B:zero", "B"}));
  EXPECT_EQ(a->notifier(), nullptr);
  EXPECT_EQ(b->notifier(), nullptr);
}

TEST_F(NotificationPass, SnapshotReservesExactlyTheCount) {
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  Kiv::SnapshotIterator<InstallationConfig::NotifieeConst> snap(
      e->kivNotifiees());
  EXPECT_EQ(snap.size(), 2u);
  // The room is reserved once for the exact count, so filling the snapshot never has to grow it.
  EXPECT_EQ(snap.capacity(), 2u);
  EXPECT_EQ(snap.current(), a.ptr());
  // One reference is the test's and the other is held by the snapshot for its current entry.
  EXPECT_EQ(a->references(), 2u);
}

TEST_F(NotificationPass, ZeroReferencesAndNondestructingReportTheirIds) {
  auto a = attach(e, "A", &log);
  a->onZeroHook = [] { throw 1; };
  // This notifies for true and for false alike, as the log shows, and the exceptions are reported
  // with id 5. For isNondestructing a repeated value sends nothing.
  e->zeroReferencesIs(true);
  e->zeroReferencesIs(false);
  EXPECT_EQ(log, (Log{"A:zero", "A:exc5", "A:zero", "A:exc5"}));
  log.clear();
  e->isNondestructingIs(true);
  e->isNondestructingIs(true);
  EXPECT_EQ(log, (Log{"A:nd"}));
  EXPECT_TRUE(e->isNondestructing());
  e->isNondestructingIs(false);
  EXPECT_FALSE(e->isNondestructing());
  // Setting and clearing the flag must leave the reference count as it was.
  EXPECT_EQ(e->references(), 2u);  // ours and the notifiee's
}

// An entity that reports its destruction.
struct Tracked : InstallationConfig {
  explicit Tracked(bool* d) : InstallationConfig("1", "f", 1), d_(d) {}
  ~Tracked() override { *d_ = true; }
  bool* d_;
};

TEST(Nondestructing, EntitySurvivesItsLastReleaseUntilCleared) {
  bool destroyed = false;
  // Created without a smart pointer, so that deleteRef below drops the one initial reference by
  // hand.
  auto* raw = new Tracked(&destroyed);
  raw->isNondestructingIs(true);
  raw->deleteRef();
  ASSERT_FALSE(destroyed);  // raw is still ours to read
  EXPECT_EQ(raw->filename(), "f");
  // Counts taken and dropped meanwhile do not destroy it either.
  {
    // The count goes from zero to one and back to zero, which without the flag would destroy the
    // entity.
    Kiv::Ptr<InstallationConfig> again(raw);
    raw->forceIs(true);
  }
  ASSERT_FALSE(destroyed);
  EXPECT_TRUE(raw->force());
  // No references are left, so clearing the flag destroys the entity at once; raw must not be used
  // afterwards.
  raw->isNondestructingIs(false);
  EXPECT_TRUE(destroyed);
}

TEST(Nondestructing, ClearingWhileHeldLeavesTheLastReleaseToDestroy) {
  bool destroyed = false;
  Kiv::Ptr<InstallationConfig> e = Kiv::make<Tracked>(&destroyed);
  e->isNondestructingIs(true);
  // The test still holds a reference, so clearing the flag has nothing to destroy yet.
  e->isNondestructingIs(false);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(e->references(), 1u);
  e = nullptr;
  EXPECT_TRUE(destroyed);
}

TEST(NotifieeFamily, DetachedRegistrationStoresTheFlagOnly) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = Kiv::make<Recorder>("A", &log);
  // Without a notifier there is no list to join; the flag is kept and takes effect when the
  // notifier is set.
  a->isRegisteredNotifieeIs(true);
  EXPECT_TRUE(a->isRegisteredNotifiee());
  EXPECT_EQ(a->name(), "");
  a->notifierIs(e);
  EXPECT_EQ(e->kivNotifiees().count(), 1u);
  EXPECT_EQ(a->name(), "1");
  EXPECT_EQ(a->notifier(), e.ptr());
  EXPECT_EQ(e->references(), 2u);  // a strong notifiee holds its entity
}

TEST(NotifieeFamily, MovingBetweenEntitiesEditsBothLists) {
  Log log;
  auto e1 = Kiv::make<InstallationConfig>("1", "f", 1);
  auto e2 = Kiv::make<InstallationConfig>("2", "g", 2);
  auto a = Kiv::make<Recorder>("A", &log);
  a->isRegisteredNotifieeIs(true);
  a->notifierIs(e1);
  // The version numbers must rise on both lists, since a running pass could not otherwise notice
  // that its list was edited.
  auto v1 = e1->kivNotifiees().version(), v2 = e2->kivNotifiees().version();
  a->notifierIs(e2);
  EXPECT_EQ(e1->kivNotifiees().count(), 0u);
  EXPECT_EQ(e2->kivNotifiees().count(), 1u);
  EXPECT_GT(e1->kivNotifiees().version(), v1);
  EXPECT_GT(e2->kivNotifiees().version(), v2);
  // The notifiee moves its reference too: the first entity is left with the test's own, the second
  // has two.
  EXPECT_EQ(e1->references(), 1u);
  EXPECT_EQ(e2->references(), 2u);
  auto v = e2->kivNotifiees().version();
  a->notifierIs(e2);  // same notifier: nothing
  EXPECT_EQ(e2->kivNotifiees().version(), v);
  e2->forceIs(true);
  // The first entity changes as well, but has nobody left to tell, so the log holds a single
  // entry.
  e1->forceIs(true);
  EXPECT_EQ(log, (Log{"A"}));
}

TEST(NotifieeFamily, ObjectOfAnotherTypeDetaches) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = Kiv::make<Recorder>("A", &log);
  a->isRegisteredNotifieeIs(true);
  a->notifierIs(e);
  struct Other : Kiv::PtrInterface {};
  // An object that is not an entity of the expected type acts like a null notifier: the link, the
  // list entry and the reference to the old entity all go.
  a->notifierIs(Kiv::make<Other>());
  EXPECT_EQ(a->notifier(), nullptr);
  EXPECT_EQ(e->kivNotifiees().count(), 0u);
  EXPECT_EQ(e->references(), 1u);
}

TEST(NotifieeFamily, SuspendAndResumeMovesToTheBack) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  EXPECT_TRUE(a->hasNotificationActive());
  // Suspending takes the notifiee off the list and sets the bit tested below, so its old place is
  // lost and resuming adds it at the end, after B.
  a->hasNotificationActiveIs(false);
  EXPECT_FALSE(a->isRegisteredNotifiee());
  EXPECT_TRUE(a->kiv_bitSet().test(0x00080000));
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"B"}));
  a->hasNotificationActiveIs(true);
  e->forceIs(false);
  EXPECT_EQ(log, (Log{"B", "B", "A"}));
  // A notifiee that was not registered when suspended stays off the list.
  auto c = Kiv::make<Recorder>("C", &log);
  c->notifierIs(e);
  c->hasNotificationActiveIs(false);
  c->hasNotificationActiveIs(true);
  EXPECT_FALSE(c->isRegisteredNotifiee());
}

TEST(NotifieeFamily, FlagWordKeepsFrameworkBits) {
  Log log;
  auto a = Kiv::make<Recorder>("A", &log);
  EXPECT_EQ(a->kiv_bitSet().value(), 0x04000000u);
  EXPECT_EQ(a->referenceWord(), 0x20000001u);
  using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
  EXPECT_EQ(Bits::notificationBitMask().value(), 0xFA8FFFFFu);
  // Writing all ones changes only the bits in the mask. 0xFA8FFFFF leaves out 0x05700000; of those
  // bits 0x04000000 was set before and stays set, and the others stay clear.
  a->notificationFlagsIs(Bits(0xFFFFFFFF));
  EXPECT_EQ(a->kiv_bitSet().value(), 0xFA8FFFFFu | 0x04000000u);
  // Writing zero clears the masked bits, and 0x04000000 survives again.
  a->notificationFlagsIs(Bits(0));
  EXPECT_EQ(a->kiv_bitSet().value(), 0x04000000u);
}

TEST(NotifieeFamily, NotifieeDestructorUnlinks) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = attach(e, "A", &log);
  auto b = attach(e, "B", &log);
  a = nullptr;
  EXPECT_EQ(e->kivNotifiees().count(), 1u);
  // The destroyed notifiee has given back its reference: the test and B remain.
  EXPECT_EQ(e->references(), 2u);
  e->forceIs(true);
  EXPECT_EQ(log, (Log{"B"}));
}

TEST(NotifieeFamily, WeakNotifieeLetsItsEntityDieAndIsDetached) {
  Log log;
  bool destroyed = false;
  Kiv::Ptr<InstallationConfig> e = Kiv::make<Tracked>(&destroyed);
  auto a = attach(e, "A", &log);
  // Turning weak gives the reference back at once, so the count falls from two to one while the
  // notifiee stays on the list.
  a->isWeakReferenceIs(true);
  EXPECT_EQ(e->references(), 1u);
  e->forceIs(true);
  e = nullptr;
  EXPECT_TRUE(destroyed);
  // Told that the last reference went; not called by the destruction itself.
  EXPECT_EQ(log, (Log{"A", "A:zero"}));
  EXPECT_EQ(a->notifier(), nullptr);
  EXPECT_EQ(a->name(), "");
  a = nullptr;  // must not touch the dead entity
}

TEST(NotifieeFamily, WeakObserverThatResurrectsKeepsTheEntity) {
  Log log;
  auto e = Kiv::make<InstallationConfig>("1", "f", 1);
  auto a = attach(e, "A", &log);
  a->isWeakReferenceIs(true);
  Kiv::Ptr<InstallationConfig> kept;
  // Taking a reference inside the zero-references callback brings the count back to one, and the
  // entity is not destroyed when the callback returns.
  a->onZeroHook = [&] { kept = a->notifier(); };
  e = nullptr;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->references(), 1u);
  EXPECT_EQ(kept->kivNotifiees().count(), 1u);
  // Without this, the release below would call the hook again and the entity would be kept once
  // more.
  a->onZeroHook = nullptr;
  kept = nullptr;
}

}  // namespace
