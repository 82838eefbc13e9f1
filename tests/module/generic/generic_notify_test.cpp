// Generic events: immediate delivery through the adapter, deferred delivery
// through the activity with coalescing of keyed notifications, the -1 and
// -2 framework words, suspension, zombies and the adapter's lifetime.
#include <functional>

#include "tests/support/generic_support.h"

namespace {

using namespace generic_test;
using Extension::Config;
using Extension::InstallationConfig;
using Extension::Rpm;

// A subscriber that may act on an event and says whether it came through a
// delivery of the activity.
class Hooked : public Recorder {
 public:
  // A null entry in deliveries means the event arrived directly from the entity's change, and a
  // non-null one that an activity was delivering it. Nothing here clears the vector, so its
  // indexes count from the start of the test even after take() has been called.
  void onAttribute(GenericIf& g, AttributeId id) override {
    deliveries.push_back(Kiv::ActivitySm::of(&g));
    Recorder::onAttribute(g, id);
    // The hook runs last, so the event is already recorded when the hook changes the entity or
    // throws.
    if (hook) hook(id);
  }
  void onAttribute(GenericIf& g, AttributeId id,
                   Ptr<GenericIf const> const& key) override {
    deliveries.push_back(Kiv::ActivitySm::of(&g));
    Recorder::onAttribute(g, id, key);
    if (hook) hook(id);
  }
  std::function<void(AttributeId)> hook;
  std::vector<Kiv::ActivitySm*> deliveries;
};

// Members are built in declaration order, and g needs config to exist first.
struct Notify : ::testing::Test {
  Ptr<Config> config = Extension::configFactory("cfg");
  Ptr<GenericIf> g = Kiv::KivType::genericIf(config.ptr(), false);
  Ptr<Hooked> events = Kiv::make<Hooked>();
  Kiv::Activity& activity = *Kiv::Activity::current();

  void SetUp() override { g->subscriberIs(events); }
  // A queued interface is held by its activity, so the queue is drained here while the fixture's
  // entity still exists.
  void TearDown() override { activity.run(); }
};

TEST_F(Notify, ImmediateEventsFollowTheEntity) {
  config->extensionsDirIs("/a");
  config->installationIs("f", 3);
  config->installationDel(3);
  config->isNondestructingIs(true);  // reaches the interface, makes no event
  config->isNondestructingIs(false);
  // An addition and a deletion give the same event, attribute 260 with the installation's key. The
  // subscriber must look the key up to tell which one happened.
  ASSERT_EQ(events->take(), (Events{"259", "260[3]", "260[3]"}));
  // Only the two keyed events add an entry; 259 carries no key.
  EXPECT_EQ(events->keysConst, (std::vector<bool>{false, false}));
  EXPECT_EQ(events->deliveries[0], nullptr);

  // A const interface hands out const keys.
  Ptr<GenericIf> ro = Kiv::KivType::genericIf(config.ptr(), true);
  auto roEvents = subscribe(ro);
  config->installationIs("f", 4);
  EXPECT_EQ(roEvents->take(), Events{"260[4]"});
  EXPECT_EQ(roEvents->keysConst, std::vector<bool>{true});
}

TEST_F(Notify, TwoHeldKeyedNotificationsArriveAsOneKeylessEvent) {
  g->deferredDeliveryIs(true);
  config->installationIs("f", 1);
  config->installationIs("f", 2);
  EXPECT_TRUE(events->events.empty());
  // The second change finds the interface already queued and does not queue it again.
  EXPECT_EQ(activity.queueCount(), 1u);
  // With a single attribute pending, the word is that attribute's id.
  EXPECT_EQ(g->kivFwkWord(), 260);
  EXPECT_EQ(activity.run(), 1u);
  // Keys 1 and 2 cannot both be named by one event, so the key is dropped and the subscriber has
  // to reread the collection.
  ASSERT_EQ(events->take(), Events{"260"});
  EXPECT_NE(events->deliveries[0], nullptr);
}

TEST_F(Notify, OneHeldKeyedNotificationArrivesKeyed) {
  g->deferredDeliveryIs(true);
  config->installationIs("f", 7);
  activity.run();
  EXPECT_EQ(events->take(), Events{"260[7]"});
  // The count was consumed: a later resync finds none held.
  config->installationIs("f", 8);
  // Keys 8 and 9 are held together and give a plain 260. The deletion of 9 is then held alone and
  // keeps its key, which it would not if the earlier count had survived the delivery.
  config->installationIs("f", 9);
  activity.run();
  config->installationDel(9);
  activity.run();
  EXPECT_EQ(events->take(), (Events{"260", "260[9]"}));
}

TEST_F(Notify, HeldScalarChangesCoalesce) {
  g->deferredDeliveryIs(true);
  config->extensionsDirIs("/a");
  config->extensionsDirIs("/b");
  activity.run();
  // Two writes to a scalar leave one pending attribute, so the value "/a" is never announced on
  // its own.
  EXPECT_EQ(events->take(), Events{"259"});
}

TEST_F(Notify, SeveralAttributesAreDeliveredInAttributeOrder) {
  g->deferredDeliveryIs(true);
  config->installationIs("f", 4);
  config->isNondestructingIs(true);
  config->extensionsDirIs("/a");
  // Once a second attribute is pending, the word can no longer name one id and takes this marker
  // instead.
  EXPECT_EQ(g->kivFwkWord(),
            Kiv::PtrInterface::NotifieeConst::kivSeveralAttributes);
  activity.run();
  // The changes were made with 260 before 259, but delivery goes by id. The one held key, 4,
  // survives although several attributes are pending.
  EXPECT_EQ(events->take(), (Events{"259", "260[4]"}));
  config->isNondestructingIs(false);

  config->extensionsDirIs("/b");
  config->installationIs("f", 5);
  config->installationIs("f", 6);
  activity.run();
  // Coalescing works per collection: 5 and 6 reduce 260 to a keyless event, while 259 is delivered
  // beside it as before.
  EXPECT_EQ(events->take(), (Events{"259", "260"}));
}

TEST_F(Notify, ResyncDeliversEveryCollectionKeyless) {
  g->deferredDeliveryIs(true);
  config->installationIs("f", 1);  // held keyed, yet delivered keyless
  // The interface is already queued for key 1; the resync widens that pending delivery to all
  // attributes.
  activity.resyncEnq(*g);
  EXPECT_EQ(g->kivFwkWord(),
            Kiv::PtrInterface::NotifieeConst::kivAllAttributes);
  activity.run();
  EXPECT_EQ(events->take(), (Events{"259", "260"}));
  // One callback per attribute with a callback, and onIsNondestructing.
  ASSERT_EQ(events->deliveries.size(), 2u);
  EXPECT_NE(events->deliveries[1], nullptr);

  // Nothing is held afterwards.
  config->installationIs("f", 2);
  activity.run();
  // The key shows that the resync also used up the notification held for 1. Had it stayed counted,
  // 2 would be the second one and arrive as a plain 260.
  EXPECT_EQ(events->take(), Events{"260[2]"});
}

TEST_F(Notify, DeliveryCountsItsCallbacks) {
  std::vector<Kiv::U32> callbacks;
  events->hook = [&](AttributeId) {
    callbacks.push_back(Kiv::ActivitySm::of(g.ptr())->callbacks());
  };
  // Deferral is off here: a resync goes through the queue whatever the interface's delivery mode.
  activity.resyncEnq(*g);
  activity.run();
  // The first recorded event already sees 2, because a callback that records no event has run
  // before it. 259 is then the second callback and 260 the third.
  EXPECT_EQ(callbacks, (std::vector<Kiv::U32>{2, 3}));
}

TEST_F(Notify, TurningDeferralOffDeliversWhatIsHeldFirst) {
  g->deferredDeliveryIs(true);
  config->installationIs("f", 1);
  g->deferredDeliveryIs(false);
  config->extensionsDirIs("/z");
  // The held 260[1] must come out before the later 259, or the subscriber would see the changes
  // out of order.
  EXPECT_EQ(events->take(), (Events{"260[1]", "259"}));
  // The interface must also leave the queue, so that a later run has nothing to repeat.
  EXPECT_EQ(activity.queueCount(), 0u);

  // A held keyed notification keeps its own key.
  g->deferredDeliveryIs(true);
  config->installationIs("f", 2);
  g->deferredDeliveryIs(false);
  config->installationIs("f", 3);
  // Had the held 2 been merged with the immediate 3, this would be a single keyless 260.
  EXPECT_EQ(events->take(), (Events{"260[2]", "260[3]"}));
}

TEST_F(Notify, ChangesMadeDuringADeliveryReachItAtOnce) {
  g->deferredDeliveryIs(true);
  events->hook = [&](AttributeId id) {
    // The id test limits this to the first event; the nested change calls the hook again with 260,
    // which does nothing.
    if (id == 259) config->installationIs("f", 8);
  };
  config->extensionsDirIs("/a");
  activity.run();
  EXPECT_EQ(events->take(), (Events{"259", "260[8]"}));
  // The nested change was delivered within the same run although deferral is on, so no second run
  // is needed.
  EXPECT_EQ(activity.queueCount(), 0u);
}

TEST_F(Notify, SuspensionTakesTheAdapterOffTheList) {
  // Counts are compared with this baseline, so the test does not depend on what else is registered
  // with the entity.
  Kiv::U32 const registered = config->kivNotifiees().count();
  g->hasNotificationActiveIs(false);
  EXPECT_EQ(config->kivNotifiees().count(), registered - 1);
  config->extensionsDirIs("/a");
  EXPECT_TRUE(events->events.empty());
  g->hasNotificationActiveIs(true);
  EXPECT_EQ(config->kivNotifiees().count(), registered);
  // The change to "/a" made during suspension is lost, not held: only this later one is reported.
  config->extensionsDirIs("/b");
  EXPECT_EQ(events->take(), Events{"259"});
}

TEST_F(Notify, SuspendedWhenItsTurnComesKeepsWhatIsHeld) {
  g->deferredDeliveryIs(true);
  config->extensionsDirIs("/a");
  g->hasNotificationActiveIs(false);
  // The interface's turn passes without a callback, and 259 stays pending.
  activity.run();
  EXPECT_TRUE(events->events.empty());
  g->hasNotificationActiveIs(true);
  // This change gets the interface delivered again, and the 259 held since before the suspension
  // comes out with it.
  config->installationIs("f", 2);
  activity.run();
  EXPECT_EQ(events->take(), (Events{"259", "260[2]"}));
}

TEST_F(Notify, ZombiesGetNothingUntilRevived) {
  Kiv::U32 const registered = config->kivNotifiees().count();
  // Becoming a zombie takes the adapter off the entity's list, as suspension does, and revival
  // puts it back. Changes made in between are not replayed.
  g->kivDoZombieReactors(true);
  EXPECT_TRUE(g->kivMarkedForDeletion());
  EXPECT_EQ(config->kivNotifiees().count(), registered - 1);
  config->extensionsDirIs("/a");
  EXPECT_TRUE(events->events.empty());
  g->kivDoZombieReactors(false);
  EXPECT_FALSE(g->kivMarkedForDeletion());
  EXPECT_TRUE(g->hasNotificationActive());
  config->extensionsDirIs("/b");
  EXPECT_EQ(events->take(), Events{"259"});
}

TEST_F(Notify, SubscriberExceptionsStayWithTheirInterface) {
  // A plain notifiee on the same entity, used to show that a throwing generic subscriber does not
  // cut off the others.
  class Watcher : public Config::Notifiee {
   public:
    void onExtensionsDir() override { ++calls; }
    int calls = 0;
  };
  auto watcher = Kiv::make<Watcher>();
  watcher->isRegisteredNotifieeIs(true);
  watcher->notifierIs(config);
  events->hook = [](AttributeId) { Kiv::throwRangeException("boom"); };
  // The exception must not reach the code that changed the entity.
  EXPECT_NO_THROW(config->extensionsDirIs("/a"));
  EXPECT_EQ(watcher->calls, 1);

  // Deferred: the activity reports it and goes on with the next notifiee.
  Ptr<GenericIf> other = Kiv::KivType::genericIf(config.ptr(), false);
  auto otherEvents = subscribe(other);
  g->deferredDeliveryIs(true);
  other->deferredDeliveryIs(true);
  config->extensionsDirIs("/b");
  // The interface whose subscriber throws still counts as one of the two delivered.
  EXPECT_EQ(activity.run(), 2u);
  EXPECT_EQ(otherEvents->take(), Events{"259"});
}

TEST_F(Notify, TheAdapterGoesWithTheInterface) {
  Kiv::U32 const registered = config->kivNotifiees().count();
  // The fixture's reference is the last one, so the interface goes and its adapter leaves the
  // entity's list.
  g = nullptr;
  EXPECT_EQ(config->kivNotifiees().count(), registered - 1);

  // A queued interface is held by its activity until delivered.
  Ptr<GenericIf> q = Kiv::KivType::genericIf(config.ptr(), false);
  auto qEvents = subscribe(q);
  q->deferredDeliveryIs(true);
  config->extensionsDirIs("/a");
  q = nullptr;
  // The second adapter fills the place of the first, so the count is back at the baseline although
  // q is already null.
  EXPECT_EQ(config->kivNotifiees().count(), registered);
  activity.run();
  EXPECT_EQ(qEvents->take(), Events{"259"});
  // Delivery releases the activity's reference, which was the last.
  EXPECT_EQ(config->kivNotifiees().count(), registered - 1);
}

// ---- Every type

struct TypeCase {
  char const* label;
  // A factory and not an entity, so that each test starts from a fresh object.
  std::function<Ptr<Kiv::Entity>()> make;
  // Changes every collection once; the keyed events that gives.
  std::function<void(Kiv::Entity&)> changeCollections;
  Events keyed;
  // What a resync delivers.
  Events resync;
};

// GoogleTest finds this overload by argument type and prints the label in place of the struct's
// raw bytes.
void PrintTo(TypeCase const& c, std::ostream* os) { *os << c.label; }

TypeCase const kTypes[] = {
    {"InstallationConfig",
     [] {
       return Ptr<Kiv::Entity>(Kiv::make<InstallationConfig>("1", "f", 1));
     },
     [](Kiv::Entity&) {},
     {},
     {"260"}},
    {"Config",
     [] { return Ptr<Kiv::Entity>(Extension::configFactory("c")); },
     [](Kiv::Entity& e) { static_cast<Config&>(e).installationIs("f", 3); },
     {"260[3]"},
     {"259", "260"}},
    {"Rpm",
     [] { return Ptr<Kiv::Entity>(Extension::rpmFactory("r")); },
     [](Kiv::Entity&) {},
     {},
     {"259", "260", "261", "262", "263", "264", "265", "266", "267"}},
    {"Info",
     [] { return Ptr<Kiv::Entity>(Extension::infoFactory(InfoKey("i", 1))); },
     [](Kiv::Entity& e) {
       auto& info = static_cast<Info&>(e);
       // The inner call runs first, so the event for 268 precedes the one for 269.
       info.installedRpmIs(info.rpmIs("x.rpm"));
     },
     {"268['x.rpm']", "269['x.rpm']"},
     {"261", "262", "263", "264", "265", "266", "267", "268", "269"}},
    {"Status",
     [] { return Ptr<Kiv::Entity>(Extension::statusFactory("s")); },
     [](Kiv::Entity& e) {
       static_cast<Status&>(e).infoIs(InfoKey("a.swix", 1));
     },
     {"258['a.swix/1']"},
     {"258", "259", "260"}},
};

class EveryType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(EveryType, KeyedEventsAndResync) {
  TypeCase const& c = GetParam();
  Ptr<Kiv::Entity> e = c.make();
  Ptr<GenericIf> g = Kiv::KivType::genericIf(e.ptr(), false);
  auto events = subscribe(g);
  c.changeCollections(*e);
  // Deferral is off, so the keyed events are there without running the activity.
  EXPECT_EQ(events->take(), c.keyed);
  Kiv::Activity::current()->resyncEnq(*g);
  Kiv::Activity::current()->run();
  EXPECT_EQ(events->take(), c.resync);
}

TEST_P(EveryType, AHeldAttributeIsDeliveredByItsOwnCallback) {
  TypeCase const& c = GetParam();
  Ptr<Kiv::Entity> e = c.make();
  Ptr<GenericIf> g = Kiv::KivType::genericIf(e.ptr(), false);
  auto events = subscribe(g);
  for (std::string const& text : c.resync) {
    // Resync entries carry no key, so the whole text is the id: "259" gives 259.
    AttributeId const id = std::stoi(text);
    Kiv::KivAttr const* a =
        g->type()->type_Attr()->attr(Kiv::Name(g->attributeString(id)));
    ASSERT_TRUE(a) << id;
    // One held attribute: the word names it alone. A collection with no
    // held keyed notification has nothing to deliver.
    g->kivFwkWordIs(id);
    // The entity is not changed; the word is set by hand and the interface queued directly. For
    // Config, 259 then gives "259", while the collection 260 gives nothing.
    Kiv::Activity::current()->notifieeEnq(*g);
    Kiv::Activity::current()->run();
    EXPECT_EQ(events->take(), a->isCollection() ? Events{} : Events{text});
  }
}

// The label becomes part of the test name, so it must be unique and made of characters GoogleTest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Generic, EveryType, ::testing::ValuesIn(kTypes),
                         [](auto const& p) { return p.param.label; });

}  // namespace
