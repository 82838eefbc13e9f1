// The four entity types built on the frame: Rpm, Info, Status, Config.
#include "ExtensionMgr/model/Model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kiv/BitReverse.h"
#include "Kiv/Exception.h"

namespace {

using namespace Extension;
using Log = std::vector<std::string>;

// Records every callback of a type as "name" or "name(key)".
template <class Base>
class Rec : public Base {
 public:
  explicit Rec(Log* log) : log_(log) {}
  // The id is logged so that a test can tell which attribute's callback threw, for example exc260.
  void onNotificationException(Kiv::AttributeId id) override {
    note("exc" + std::to_string(id));
  }
  void note(std::string s) { log_->push_back(std::move(s)); }

 private:
  // Not owned: the log must outlive the recorder, since callbacks may still arrive while an entity
  // is being destroyed.
  Log* log_;
};

// Attaches a new recorder to e. The caller must keep the returned pointer, because the recorder
// leaves the entity's list when it is destroyed. By default it also holds a reference to e, so
// tests that need e to die make it weak afterwards.
template <class R, class E>
Kiv::Ptr<R> watch(Kiv::Ptr<E> const& e, Log* log) {
  auto r = Kiv::make<R>(log);
  r->isRegisteredNotifieeIs(true);
  r->notifierIs(e);
  return r;
}

// The overrides log their own names, so a mutator wired to the wrong callback shows up as a wrong
// word in the log.
struct RpmRec : Rec<Rpm::Notifiee> {
  using Rec::Rec;
  void onPackageName() override { note("packageName"); }
  void onVersion() override {
    // The note comes before the throw, so the log shows both the call and the report that follows
    // it.
    note("version");
    if (throwOnVersion) throw std::runtime_error("v");
  }
  void onRelease() override { note("release"); }
  void onVendor() override { note("vendor"); }
  void onSummary() override { note("summary"); }
  void onDescription() override { note("description"); }
  void onUrl() override { note("url"); }
  void onLicense() override { note("license"); }
  void onInstalledSize() override { note("installedSize"); }
  bool throwOnVersion = false;
};

TEST(Rpm, EveryStringMutatorNotifiesItsOwnCallbackOnChangeOnly) {
  struct Case {
    // Member pointers let one loop body drive all the string attributes; a new string attribute
    // needs one more row here and an override in RpmRec.
    void (Rpm::*set)(Kiv::String8);
    Kiv::String8 const& (Rpm::*get)() const;
    char const* callback;
  };
  Case const cases[] = {
      {&Rpm::packageNameIs, &Rpm::packageName, "packageName"},
      {&Rpm::versionIs, &Rpm::version, "version"},
      {&Rpm::releaseIs, &Rpm::release, "release"},
      {&Rpm::vendorIs, &Rpm::vendor, "vendor"},
      {&Rpm::summaryIs, &Rpm::summary, "summary"},
      {&Rpm::descriptionIs, &Rpm::description, "description"},
      {&Rpm::urlIs, &Rpm::url, "url"},
      {&Rpm::licenseIs, &Rpm::license, "license"},
  };
  for (auto const& c : cases) {
    // Log, entity and recorder are fresh for each row, so a stray callback is blamed on the right
    // attribute.
    Log log;
    auto p = rpmFactory("foo-1.0.rpm");
    auto r = watch<RpmRec>(p, &log);
    ((*p).*c.set)("");  // equal to the initial value
    EXPECT_TRUE(log.empty()) << c.callback;
    ((*p).*c.set)("x");
    ((*p).*c.set)(Kiv::String8(std::string("x")));  // equal by content
    // Three calls leave one entry: the empty string equals the initial value and the second "x"
    // equals the first by content, though it comes from another buffer.
    EXPECT_EQ(log, (Log{c.callback}));
    EXPECT_EQ(((*p).*c.get)(), "x");
  }
}

TEST(Rpm, NameIsTheFilenameAndSizeComparesAll64Bits) {
  Log log;
  auto p = rpmFactory("foo-1.0.rpm");
  EXPECT_EQ(p->filename(), "foo-1.0.rpm");
  EXPECT_EQ(p->parent(), nullptr);
  auto r = watch<RpmRec>(p, &log);
  p->installedSizeIs(0);
  // The low 32 bits of this value are zero, as in the 0 before it. A comparison of the low half
  // alone would see no change and send nothing.
  p->installedSizeIs(U64{1} << 32);
  p->installedSizeIs(U64{1} << 32);
  EXPECT_EQ(log, (Log{"installedSize"}));
  EXPECT_EQ(p->installedSize(), U64{1} << 32);
}

TEST(Rpm, VersionExceptionIsReportedWith260) {
  Log log;
  auto p = rpmFactory("foo");
  auto r = watch<RpmRec>(p, &log);
  r->throwOnVersion = true;
  // The exception does not reach the caller of versionIs. It is caught and handed back to the
  // recorder with the attribute's id.
  p->versionIs("2");
  EXPECT_EQ(log, (Log{"version", "exc260"}));
}

TEST(Rpm, AttributeStringsFollowTheSchema) {
  auto p = rpmFactory("foo");
  EXPECT_EQ(p->attributeString(258), "filename");
  EXPECT_EQ(p->attributeString(264), "description");
  EXPECT_EQ(p->attributeString(267), "installedSize");
  // Ids that belong to the base class get the base's answer; the qualified call bypasses the
  // override to obtain it.
  EXPECT_EQ(p->attributeString(6), p->Kiv::Entity::attributeString(6));
  // An id without an attribute gives an empty string and no error.
  EXPECT_EQ(p->attributeString(268), "");
}

// The documented order of a hash map: ascending bit-reversed key hash, ties
// by key. `keyOf` gives the map's key for an item.
template <class T, class F>
std::vector<T> inHashOrder(std::vector<T> items, F keyOf) {
  // The expected order is worked out from the keys alone, without asking the map. Reversing the
  // bits makes low hash bits weigh most: hash 2 becomes 0x40000000 and hash 1 becomes 0x80000000,
  // so 2 comes before 1.
  std::stable_sort(items.begin(), items.end(), [&](T const& a, T const& b) {
    auto const ka = keyOf(a), kb = keyOf(b);
    Kiv::U32 const ra = Kiv::bitReverse(ka.hash()),
                   rb = Kiv::bitReverse(kb.hash());
    return ra != rb ? ra < rb : ka < kb;
  });
  return items;
}

struct InfoRec : Rec<Info::Notifiee> {
  using Rec::Rec;
  void onFilepath() override { note("filepath"); }
  void onPresence() override { note("presence"); }
  void onStatus() override { note("status"); }
  void onFormat() override { note("format"); }
  // The same callback reports a package being added and being removed, so both leave the same text
  // in the log.
  void onRpm(Kiv::Name n) override { note("rpm(" + n.stdString() + ")"); }
  void onInstalledRpm(Kiv::Name n) override {
    note("installedRpm(" + n.stdString() + ")");
  }
};

struct InfoTest : ::testing::Test {
  Kiv::Ptr<Info> info = infoFactory(InfoKey("a.swix", 3));
  Log log;
  // Members are built in the order they are declared, and this one uses info and log, so it must
  // stay last. It is also destroyed first, while the log still exists.
  Kiv::Ptr<InfoRec> rec = watch<InfoRec>(info, &log);
};

TEST_F(InfoTest, KeyFieldsAndEnumMutators) {
  EXPECT_EQ(info->key(), InfoKey("a.swix", 3));
  EXPECT_EQ(info->filename(), "a.swix");
  EXPECT_EQ(info->generation(), 3u);
  // The record is identified by its key and has an empty name; the recorder's name follows the
  // name of its entity.
  EXPECT_EQ(info->name(), "");
  EXPECT_EQ(rec->name(), "");
  // These are the initial values, so setting them must not notify.
  info->presenceIs(Info::absent);
  info->statusIs(Info::notInstalled);
  info->formatIs(Info::formatRpm);
  EXPECT_TRUE(log.empty());
  info->presenceIs(Info::present);
  info->statusIs(Info::forceInstalled);
  info->formatIs(Info::formatSwix);
  info->filepathIs("/x");
  EXPECT_EQ(log, (Log{"presence", "status", "format", "filepath"}));
  EXPECT_EQ(info->attributeString(259), "filename");
  EXPECT_EQ(info->attributeString(269), "installedRpm");
}

TEST_F(InfoTest, RpmIsCreatesOnceAndParentsThePackage) {
  auto p = info->rpmIs("p1");
  EXPECT_EQ(p->parent(), info.ptr());
  // 268 is the id of the rpm collection in Info. The package remembers through it which attribute
  // of its parent holds it.
  EXPECT_EQ(p->parentAttrId(), 268);
  EXPECT_EQ(info->rpmIs("p1").ptr(), p.ptr());
  EXPECT_EQ(log, (Log{"rpm(p1)"}));
  EXPECT_EQ(info->rpm("p1"), p);
  EXPECT_EQ(info->rpm("p2"), nullptr);
  // Deleting a package that is not there gives null and sends nothing, as the log check at the end
  // confirms.
  EXPECT_EQ(info->rpmDel("p2"), nullptr);
  // The deletion returns the package, so it lives on after leaving the collection, but without a
  // parent.
  auto gone = info->rpmDel("p1");
  EXPECT_EQ(gone, p);
  EXPECT_EQ(p->parent(), nullptr);
  EXPECT_EQ(log, (Log{"rpm(p1)", "rpm(p1)"}));
}

TEST_F(InfoTest, NewRpmInsertsDuplicatesAndLookupFindsTheFirst) {
  // newRpm neither looks for an existing entry nor notifies. Code that wants one package per name
  // has to use rpmIs.
  auto first = info->newRpm("p");
  auto second = info->newRpm("p");
  EXPECT_NE(first, second);
  EXPECT_EQ(info->rpmCount(), 2u);
  EXPECT_EQ(info->rpm("p"), first);
  EXPECT_TRUE(log.empty());
}

// A lookup by text (std::string, a view, a literal) makes no Name and finds
// exactly what the lookup by Name finds, present or not.
TEST_F(InfoTest, LookupsByTextFindWhatLookupsByNameFind) {
  for (int i = 0; i < 300; ++i)
    info->rpmIs(Kiv::Name("pkg-" + std::to_string(i)));
  // The probes cover the bare prefix, one past the last number, a trailing letter, the empty
  // string, a zero byte and bytes above 0x7F. The zero-byte probe is six characters long; a lookup
  // that stopped at the zero would wrongly find pkg-1.
  std::vector<std::string> probes = {
      "pkg-", "pkg-300", "pkg-1x", "", std::string("pkg-1\0", 6), "\xff\xfe"};
  for (int i = 0; i < 300; i += 7) probes.push_back("pkg-" + std::to_string(i));
  for (std::string const& p : probes) {
    SCOPED_TRACE(p);
    Kiv::Ptr<Rpm> const byName = info->rpm(Kiv::Name(p));
    // Whether a probe should be found is worked out from its text: prefix, at least one digit,
    // nothing but digits, number below 300. The order matters, since std::stoi would throw on text
    // without digits. For pkg-300 the first conditions hold and the last one fails.
    EXPECT_EQ(byName != nullptr,
              p.rfind("pkg-", 0) == 0 && p.size() > 4 &&
                  p.find_first_not_of("0123456789", 4) == std::string::npos &&
                  std::stoi(p.substr(4)) < 300);
    EXPECT_EQ(info->rpm(p), byName);
    EXPECT_EQ(info->rpm(std::string_view(p)), byName);
    if (byName) {
      EXPECT_EQ(byName->name().view(), p);
    }
  }
  EXPECT_EQ(info->rpm("pkg-12"), info->rpm(Kiv::Name("pkg-12")));
}

TEST_F(InfoTest, InstalledRpmReferencesWithoutOwning) {
  try {
    info->installedRpmIs(nullptr);
    // Reached when no exception came. FAIL returns from the test, so the catch block does not see
    // it.
    FAIL();
  } catch (Kiv::RangeException const& e) {
    EXPECT_STREQ(e.what(),
                 "null _installedRpm parameter to mutator for "
                 "Extension::Info::installedRpm not allowed");
  }
  auto owned = info->rpmIs("p");
  info->installedRpmIs(owned);
  info->installedRpmIs(owned);
  auto other = rpmFactory("p");  // same name, not in rpm
  // The entry under "p" is replaced because the object differs, although the name is equal; that
  // is why a second notification is expected. Setting the same object again sent none.
  info->installedRpmIs(other);
  EXPECT_EQ(info->installedRpm("p"), other);
  EXPECT_EQ(other->parent(), nullptr);
  EXPECT_EQ(log, (Log{"rpm(p)", "installedRpm(p)", "installedRpm(p)"}));
  EXPECT_EQ(info->installedRpmDel("p"), other);
  EXPECT_EQ(info->installedRpmDel("p"), nullptr);
  // Removing the reference leaves the package in the rpm collection, with its parent unchanged.
  EXPECT_EQ(owned->parent(), info.ptr());
}

TEST_F(InfoTest, DelAllNotifiesInIterationOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("p" + std::to_string(i));
  for (auto const& n : names) info->rpmIs(n);
  auto const order =
      inHashOrder(names, [](std::string const& n) { return Kiv::Name(n); });
  std::vector<std::string> iterated;
  for (auto it = info->rpmIter(); it; ++it)
    iterated.push_back(it->name().stdString());
  EXPECT_EQ(iterated, order);
  // Drops the forty notes from the creation, so that just the deletions are compared.
  log.clear();
  info->rpmDelAll();
  Log expected;
  for (auto const& n : order) expected.push_back("rpm(" + n + ")");
  EXPECT_EQ(log, expected);
  EXPECT_EQ(info->rpmCount(), 0u);
}

TEST(Info, DestructionDetachesPackagesAndTellsWeakObservers) {
  Log log;
  auto info = infoFactory(InfoKey("a", 1));
  auto p = info->rpmIs("p");
  info->installedRpmIs(p);
  auto rec = watch<InfoRec>(info, &log);
  // A strong recorder would hold the Info and keep it from being destroyed when the test lets go
  // of it below.
  rec->isWeakReferenceIs(true);
  log.clear();
  info = nullptr;
  // Destruction reports the packages the Info owns; the installedRpm reference to the same package
  // ends without a callback.
  EXPECT_EQ(log, (Log{"rpm(p)"}));
  EXPECT_EQ(p->parent(), nullptr);
  EXPECT_EQ(p->references(), 1u);  // installedRpm's reference went silently
  // The weak recorder must not be left pointing at the destroyed Info.
  EXPECT_EQ(rec->notifier(), nullptr);
}

struct StatusRec : Rec<Status::Notifiee> {
  using Rec::Rec;
  void onInfo(InfoKey const& k) override {
    // The key is written as filename/generation, so records that differ only in generation stay
    // distinct in the log.
    note("info(" + k.filename().stdString() + "/" +
         std::to_string(k.generation()) + ")");
  }
  void onInitializationStatus() override { note("initializationStatus"); }
};

TEST(Status, InfoCollectionAndInitialization) {
  Log log;
  auto s = statusFactory("status");
  auto rec = watch<StatusRec>(s, &log);
  s->initializationStatusIs(Status::notInitialized);
  EXPECT_TRUE(log.empty());
  auto a1 = s->infoIs(InfoKey("a", 1));
  EXPECT_EQ(s->infoIs(InfoKey("a", 1)).ptr(), a1.ptr());
  auto a2 = s->infoIs(InfoKey("a", 2));
  // The generation is part of the key, so the same file name with another generation is another
  // record.
  EXPECT_NE(a1.ptr(), a2.ptr());
  EXPECT_EQ(a1->parent(), s.ptr());
  EXPECT_EQ(a1->parentAttrId(), 258);
  EXPECT_EQ(s->infoDel(InfoKey("b", 1)), nullptr);
  s->initializationStatusIs(Status::completed);
  // Neither the repeated infoIs nor the failed infoDel adds an entry.
  EXPECT_EQ(log, (Log{"info(a/1)", "info(a/2)", "initializationStatus"}));
}

TEST(Status, DestructionSendsOneInfoPerRecordInIterationOrder) {
  Log log;
  auto s = statusFactory("status");
  // Four file names over thirty generations.
  std::vector<InfoKey> keys;
  // The generation differs for each g, so the thirty keys are distinct: g = 10 gives f2 with 103,
  // and g = 29 gives f1 with 401.
  for (U32 g = 0; g < 30; ++g)
    keys.emplace_back("f" + std::to_string(g % 4), g % 7 + (g / 7) * 100);
  for (auto const& k : keys) s->infoIs(k);
  auto const order = inHashOrder(keys, [](InfoKey const& k) { return k; });
  std::vector<InfoKey> iterated;
  for (auto it = s->infoIter(); it; ++it) iterated.push_back(it->key());
  EXPECT_EQ(iterated, order);
  Log expected;
  for (auto const& k : order)
    expected.push_back("info(" + k.filename().stdString() + "/" +
                       std::to_string(k.generation()) + ")");
  // Attached after the records are made, so the log holds only what the destruction sends.
  auto rec = watch<StatusRec>(s, &log);
  rec->isWeakReferenceIs(true);
  s = nullptr;
  EXPECT_EQ(log, expected);
}

struct ConfigRec : Rec<Config::Notifiee> {
  using Rec::Rec;
  void onExtensionsDir() override { note("extensionsDir"); }
  void onInstallation(U32 i) override {
    note("installation(" + std::to_string(i) + ")");
  }
};

TEST(Status, InfoKeyAdaptorOrdersANullKeyFirstAndComparesByKey) {
  // The map's own functions are called directly on a key and an element, so ordering and hashing
  // are tested without a Status.
  auto const* vt = Status::InfoMap::kivVTable();
  auto info = Kiv::make<Info>(InfoKey("b.swix", 2));
  // A missing key sorts before every element; it is not dereferenced.
  EXPECT_TRUE(vt->keyLessThan(nullptr, info.ptr()));
  // The third key has a lower generation than the element but a greater file name, so it shows
  // that the name is compared first.
  InfoKey const before("b.swix", 1), same("b.swix", 2), after("c", 0);
  EXPECT_TRUE(vt->keyLessThan(&before, info.ptr()));
  EXPECT_FALSE(vt->keyLessThan(&same, info.ptr()));
  EXPECT_FALSE(vt->keyLessThan(&after, info.ptr()));
  EXPECT_TRUE(vt->keyEquals(&same, info.ptr()));
  EXPECT_FALSE(vt->keyEquals(&before, info.ptr()));
  // The adaptor hands out the hash already bit-reversed, in the form the iteration order is based
  // on.
  EXPECT_EQ(vt->hash(info.ptr()), Kiv::bitReverse(same.hash()));
}

TEST(Status, LookupsFindEqualKeysBuiltApart) {
  auto s = Kiv::make<Status>("status");
  for (Kiv::U32 g = 0; g < 50; ++g)
    s->infoIs(InfoKey("f" + std::to_string(g % 7) + ".swix", g));
  for (Kiv::U32 g = 0; g < 50; ++g) {
    // A key whose strings share no data with the stored one.
    InfoKey const k(
        Kiv::String8(std::string("f") + std::to_string(g % 7) + ".swix"), g);
    auto info = s->info(k);
    ASSERT_TRUE(info) << g;
    EXPECT_EQ(info->key(), k);
  }
  // Both halves of this key occur, but not together: generation 2 was stored under f2.swix. A
  // lookup that matched only one half would find something here.
  EXPECT_FALSE(s->info(InfoKey("f1.swix", 2)));
  EXPECT_FALSE(s->info(InfoKey()));
}

TEST(Config, ExtensionsDirStartsAtTheDefault) {
  Log log;
  auto c = configFactory("config");
  auto rec = watch<ConfigRec>(c, &log);
  EXPECT_EQ(c->extensionsDir(), "/mnt/flash/.extensions");
  EXPECT_EQ(c->extensionsDirDefault(), c->extensionsDir());
  // The default counts as the current value from the start, so setting it again is no change.
  c->extensionsDirIs("/mnt/flash/.extensions");
  EXPECT_TRUE(log.empty());
  c->extensionsDirIs("/tmp/x");
  EXPECT_EQ(log, (Log{"extensionsDir"}));
  EXPECT_EQ(c->extensionsDirDefault(), "/mnt/flash/.extensions");
}

TEST(Config, InstallationIsCreatesOnceAndRefusesAnotherFilename) {
  Log log;
  auto c = configFactory("config");
  auto rec = watch<ConfigRec>(c, &log);
  // The index is the key and also gives the element its name, here "3".
  auto e = c->installationIs("f", 3);
  EXPECT_EQ(e->name(), "3");
  EXPECT_EQ(e->parent(), c.ptr());
  EXPECT_EQ(e->parentAttrId(), 260);
  EXPECT_EQ(c->installationIs("f", 3).ptr(), e.ptr());
  EXPECT_EQ(log, (Log{"installation(3)"}));
  try {
    // Index 3 exists with the filename "f". Asking for it with another filename throws instead of
    // returning or changing the existing element.
    c->installationIs("g", 3);
    FAIL();
  } catch (Kiv::NameInUseException const& ex) {
    EXPECT_STREQ(ex.what(),
                 "Reinstantiating the entity with name'3' where constructor "
                 "parameter attribute _filename has a different value of'g' "
                 "than the current value of'f' not allowed");
  }
  EXPECT_EQ(c->installation(3), e);
  EXPECT_EQ(log.size(), 1u);
}

TEST(Config, InstallationsIterateAndDeleteInIndexOrder) {
  Log log;
  auto c = configFactory("config");
  // Inserted out of order; the extremes of U32 too.
  std::vector<U32> indices{5, 1, 0xFFFFFFFFu, 3, 0, 0x80000000u, 42, 2};
  for (U32 i : indices) c->installationIs("f" + std::to_string(i), i);
  std::vector<U32> sorted = indices;
  std::sort(sorted.begin(), sorted.end());
  std::vector<U32> order;
  for (auto it = c->installationIter(); it; ++it) order.push_back(it->index());
  EXPECT_EQ(order, sorted);
  auto rec = watch<ConfigRec>(c, &log);
  c->installationDelAll();
  Log expected;
  for (U32 i : sorted)
    expected.push_back("installation(" + std::to_string(i) + ")");
  EXPECT_EQ(log, expected);
  EXPECT_EQ(c->installationCount(), 0u);
  // Deleting from the emptied collection gives null and no error.
  EXPECT_EQ(c->installationDel(1), nullptr);
}

TEST(Config, NewInstallationReplacesSilentlyAndDetachesTheOldElement) {
  Log log;
  auto c = configFactory("config");
  auto old = c->installationIs("f", 3);
  auto rec = watch<ConfigRec>(c, &log);
  // Where installationIs would throw for a different filename, newInstallation puts a new element
  // under the index, without a notification.
  auto fresh = c->newInstallation("g", 3);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(c->installationIs("g", 3).ptr(), fresh.ptr());
  EXPECT_EQ(c->installationCount(), 1u);
  EXPECT_EQ(old->parent(), nullptr);
  // The recorder holds a reference to the Config, so it has to go first; otherwise the next line
  // would not destroy the Config.
  rec = nullptr;
  c = nullptr;  // the old element outlives its former Config
  EXPECT_EQ(old->parent(), nullptr);
  // Without a parent the full name is just the element's own name.
  EXPECT_EQ(old->fullName(), "3");
}

TEST(Config, DestructionDeletesInstallationsInOrder) {
  Log log;
  auto c = configFactory("config");
  // Index 2 is created before 1, so the expected log tells index order from insertion order. The
  // kept pointer lets the test look at an element after its Config is gone.
  auto keep = c->installationIs("f", 2);
  c->installationIs("f", 1);
  auto rec = watch<ConfigRec>(c, &log);
  rec->isWeakReferenceIs(true);
  c = nullptr;
  EXPECT_EQ(log, (Log{"installation(1)", "installation(2)"}));
  EXPECT_EQ(keep->parent(), nullptr);
}

}  // namespace
