// The entity generic interfaces: every attribute of every type by name and
// id, collections, argument lists, list constructors and the errors.
#include <functional>
#include <ostream>
#include <set>

#include "Kiv/Dir.h"
#include "tests/support/generic_support.h"

namespace {

using namespace generic_test;
using Extension::Config;
using Extension::InstallationConfig;
using Extension::Rpm;
using Extension::valueToStrep;
using Kiv::valueToStrep;

// One of each entity type, with distinctive values set through the
// mutators.
struct Model {
  // The order of the fields matters: they are initialized from top to bottom, and inst, info and
  // rpm are created inside config, status and info, which must exist by then.
  Ptr<Config> config = Extension::configFactory("cfg");
  Ptr<Status> status = Extension::statusFactory("st");
  Ptr<InstallationConfig> inst = Ptr(config->installationIs("a.swix", 3));
  Ptr<Info> info = Ptr(status->infoIs(InfoKey("b.swix", 7)));
  Ptr<Rpm> rpm = Ptr(info->rpmIs("p.rpm"));

  // Runs before a test can subscribe, so these changes never show up among its recorded events.
  Model() {
    config->extensionsDirIs("/ext");
    rpm->packageNameIs("pkg");
    rpm->versionIs("1.0");
    rpm->releaseIs("r1");
    rpm->vendorIs("v");
    rpm->summaryIs("s");
    rpm->descriptionIs("d");
    rpm->urlIs("u");
    rpm->licenseIs("l");
    rpm->installedSizeIs(99);
    info->filepathIs("/f");
    info->presenceIs(Info::present);
    info->presenceDetailIs("pd");
    info->statusIs(Info::installed);
    info->statusDetailIs("sd");
    info->formatIs(Info::formatSwix);
    info->primaryRpmIs("p.rpm");
    status->initializationStatusIs(Status::inProgress);
    status->initializationStatusDetailIs("isd");
  }
};

enum class Which { inst, config, rpm, info, status };

// Returns a borrowed pointer that the model keeps alive.
Kiv::Entity* entity(Model const& m, Which w) {
  switch (w) {
    case Which::inst:
      return m.inst.ptr();
    case Which::config:
      return m.config.ptr();
    case Which::rpm:
      return m.rpm.ptr();
    case Which::info:
      return m.info.ptr();
    case Which::status:
      return m.status.ptr();
  }
  // Reached only by a value outside the enumeration; the switch covers the five enumerators.
  return nullptr;
}

// Wraps the model's own entity, so writes through the interface are visible through the model's
// accessors and the reverse. Two interfaces for one entity, const and not, can be used side by
// side.
Ptr<GenericIf> genericIfOf(Model const& m, Which w, bool isConst = false) {
  return Kiv::KivType::genericIf(entity(m, w), isConst);
}

struct ScalarCase {
  Which which;
  char const* name;
  AttributeId id;
  // The entity's value through its own accessor, as text.
  std::function<Kiv::String8(Model const&)> direct;
  // A new value to write; null for a read-only attribute.
  std::function<Ptr<GenericIf>()> newValue;
};

// These lambdas capture nothing and get the model as an argument, so the table can be built once
// while each test reads its own model. valueToStrep is found through the two using declarations
// above.
#define DIRECT(expr) [](Model const& m) { return valueToStrep(m.expr); }
#define VALUE(expr) [] { return gi(expr); }
#define READ_ONLY nullptr

// Ids the table skips belong to collections: 258 of Status is info, 260 of Config is installation,
// and 268 and 269 of Info are rpm and installedRpm. The size of 1 << 40 does not fit in 32 bits,
// so a narrowed write would show.
ScalarCase const kScalars[] = {
    {Which::inst, "filename", 258, DIRECT(inst->filename()), READ_ONLY},
    {Which::inst, "index", 259, DIRECT(inst->index()), READ_ONLY},
    {Which::inst, "force", 260, DIRECT(inst->force()), VALUE(true)},
    {Which::config, "extensionsDirDefault", 258,
     DIRECT(config->extensionsDirDefault()), READ_ONLY},
    {Which::config, "extensionsDir", 259, DIRECT(config->extensionsDir()),
     VALUE("/other")},
    {Which::rpm, "filename", 258, DIRECT(rpm->filename()), READ_ONLY},
    {Which::rpm, "packageName", 259, DIRECT(rpm->packageName()), VALUE("pkg2")},
    {Which::rpm, "version", 260, DIRECT(rpm->version()), VALUE("2.0")},
    {Which::rpm, "release", 261, DIRECT(rpm->release()), VALUE("r2")},
    {Which::rpm, "vendor", 262, DIRECT(rpm->vendor()), VALUE("v2")},
    {Which::rpm, "summary", 263, DIRECT(rpm->summary()), VALUE("s2")},
    {Which::rpm, "description", 264, DIRECT(rpm->description()), VALUE("d2")},
    {Which::rpm, "url", 265, DIRECT(rpm->url()), VALUE("u2")},
    {Which::rpm, "license", 266, DIRECT(rpm->license()), VALUE("l2")},
    {Which::rpm, "installedSize", 267, DIRECT(rpm->installedSize()),
     VALUE(Kiv::U64{1} << 40)},
    {Which::info, "key", 258, DIRECT(info->key()), READ_ONLY},
    {Which::info, "filename", 259, DIRECT(info->filename()), READ_ONLY},
    {Which::info, "generation", 260, DIRECT(info->generation()), READ_ONLY},
    {Which::info, "filepath", 261, DIRECT(info->filepath()), VALUE("/g")},
    {Which::info, "presence", 262, DIRECT(info->presence()),
     VALUE(Info::absent)},
    {Which::info, "presenceDetail", 263, DIRECT(info->presenceDetail()),
     VALUE("pd2")},
    {Which::info, "status", 264, DIRECT(info->status()),
     VALUE(Info::forceInstalled)},
    {Which::info, "statusDetail", 265, DIRECT(info->statusDetail()),
     VALUE("sd2")},
    {Which::info, "format", 266, DIRECT(info->format()),
     VALUE(Info::formatRpm)},
    {Which::info, "primaryRpm", 267, DIRECT(info->primaryRpm()),
     VALUE("q.rpm")},
    {Which::status, "initializationStatus", 259,
     DIRECT(status->initializationStatus()), VALUE(Status::failed)},
    {Which::status, "initializationStatusDetail", 260,
     DIRECT(status->initializationStatusDetail()), VALUE("isd2")},
};

// GoogleTest finds this overload by argument type and prints the attribute's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(ScalarCase const& c, std::ostream* os) { *os << c.name; }

// GoogleTest makes a new fixture for each parameter, so a write in one case cannot affect the
// next.
class Scalars : public ::testing::TestWithParam<ScalarCase> {
 protected:
  Model m;
};

TEST_P(Scalars, ByNameAndIdReadsWritesAndRefuses) {
  ScalarCase const& c = GetParam();
  Ptr<GenericIf> g = genericIfOf(m, c.which);
  Ptr<GenericIf> const ro = genericIfOf(m, c.which, true);
  // Fatal on purpose: the rest of the test works by id, and with a wrong one it would examine
  // another attribute.
  ASSERT_EQ(g->attributeId(c.name), c.id);
  EXPECT_EQ(g->attributeString(c.id).stdString(), c.name);

  // Reads give the entity's values, on both interfaces.
  EXPECT_EQ(text(op(g, c.id, Op::kRead)), c.direct(m).stdString());
  EXPECT_EQ(text(op(ro, c.id, Op::kRead)), c.direct(m).stdString());
  EXPECT_FALSE(op(g, c.id, Op::kRead)->isConst());
  EXPECT_TRUE(op(ro, c.id, Op::kRead)->isConst());

  std::string const name = c.name;
  expectRaise<GenericIf::BadIndexAttrException>(
      [&] { op(g, c.id, Op::kRead, u32(1)); },
      "attribute " + name + " takes no key");
  // "x" is of the wrong type for some attributes and others are read-only, yet constness must be
  // what is reported, so it has to be tested before either.
  expectRaise<GenericIf::ConstException>(
      [&] { op(ro, c.id, Op::kWrite, nullptr, gi("x")); },
      "attempting to modify a const instance");
  // The message carries the operation's number: 1 is the count, and further down 128 is the write.
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, c.id, Op::kCount); },
      "operation 1 is not supported on attribute " + name);

  // Read-only attributes end here. The interface itself is writable, so the refusal comes from the
  // attribute and names it.
  if (!c.newValue) {
    expectRaise<GenericIf::OpNotSupportedException>(
        [&] { op(g, c.id, Op::kWrite, nullptr, gi("x")); },
        "operation 128 is not supported on attribute " + name);
    return;
  }
  // A write without a value is reported under the attribute's name, unlike a value of the wrong
  // type, which is reported under its own type.
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, c.id, Op::kWrite); },
      "type mismatch or missing value: " + name);

  // A write goes through the mutator: the entity changes and notifies.
  auto events = subscribe(g);
  // Kept in a variable because it is used three times: written, compared as text with what the
  // entity now holds, and written again to show that an equal value raises no event.
  Ptr<GenericIf> const v = c.newValue();
  EXPECT_EQ(op(g, c.id, Op::kWrite, nullptr, v), nullptr);
  EXPECT_EQ(c.direct(m).stdString(), text(v));
  EXPECT_EQ(text(op(ro, c.id, Op::kRead)), text(v));
  EXPECT_EQ(events->take(), Events{std::to_string(c.id)});
  op(g, c.id, Op::kWrite, nullptr, v);  // the same value: nobody is told
  EXPECT_TRUE(events->events.empty());
}

// The index is part of the test name because GoogleTest needs unique names and attributes repeat:
// "filename" alone occurs in three types.
INSTANTIATE_TEST_SUITE_P(EveryType, Scalars, ::testing::ValuesIn(kScalars),
                         [](auto const& p) {
                           return std::to_string(p.index) + "_" + p.param.name;
                         });

TEST(GenericScalars, MistypedValueRaisesInItsOwnVoidPtrIs) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::inst);
  // The conversion is refused by the value's own interface, so the message says U32 and not force,
  // and the entity must be left as it was.
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, 260, Op::kWrite, nullptr, u32(1)); },
      "type mismatch or missing value: U32");
  EXPECT_FALSE(m.inst->force());
}

// The model has already set extensionsDir to /ext and the write changes it again, so the default
// would show either value if it merely followed the attribute.
TEST(GenericScalars, ExtensionsDirDefaultIgnoresExtensionsDir) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::config);
  op(g, 259, Op::kWrite, nullptr, gi("/elsewhere"));
  EXPECT_EQ(val<Kiv::String8>(op(g, 258, Op::kRead)),
            Kiv::String8("/mnt/flash/.extensions"));
}

// ---- Framework attributes and names through a module interface

TEST(GenericFramework, AttributesTheTypeDoesNotServeGoToTheFramework) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::rpm);
  EXPECT_EQ(g->attributeId("name"), 1);
  EXPECT_EQ(g->attributeId("isNondestructing"), 6);
  EXPECT_EQ(text(op(g, 1, Op::kRead)), "'p.rpm'");
  EXPECT_TRUE(val<bool>(op(g, 154, Op::kRead)));
  // Attribute 2 of the package reads as the Info that holds it; the two interfaces are compared by
  // their text.
  EXPECT_EQ(text(op(g, 2, Op::kRead)), text(genericIfOf(m, Which::info)));

  // Written both ways, so the check does not depend on the flag's initial value.
  op(g, 6, Op::kWrite, nullptr, gi(true));
  EXPECT_TRUE(m.rpm->isNondestructing());
  op(g, 6, Op::kWrite, nullptr, gi(false));
  EXPECT_FALSE(m.rpm->isNondestructing());

  // The const test comes first, also for ids the type does not have.
  Ptr<GenericIf> ro = genericIfOf(m, Which::rpm, true);
  expectRaise<GenericIf::ConstException>(
      [&] { op(ro, 999, Op::kWrite, nullptr, gi(true)); },
      "attempting to modify a const instance");
  // An unknown attribute is reported by whatever the caller used for it: the number for an
  // operation, the name for a lookup.
  expectRaise<GenericIf::UnknownAttrException>([&] { op(g, 999, Op::kRead); },
                                               "unknown attribute 999");
  expectRaise<GenericIf::UnknownAttrException>([&] { g->attributeId("nope"); },
                                               "unknown attribute nope");
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, 1, Op::kWrite, nullptr, name("x")); },
      "operation 128 is not supported on attribute name");
}

TEST(GenericFramework, VoidPtrIsGivesTheEntityForItsTypesOnly) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::config);
  EXPECT_EQ(g->voidPtrIs(Config::_fwkType()), m.config.ptr());
  // voidPtrIs gives an untyped pointer, and a base class may sit at another address inside the
  // object. The expected pointer is therefore cast to the same base before the comparison.
  EXPECT_EQ(g->voidPtrIs(Kiv::Entity::_fwkType()),
            static_cast<Kiv::Entity*>(m.config.ptr()));
  EXPECT_EQ(g->voidPtrIs(Kiv::PtrInterface::_fwkType()),
            static_cast<Kiv::PtrInterface*>(m.config.ptr()));
  // The message names the type the interface has, Config, and not the type that was asked for.
  expectRaise<GenericIf::TypeException>(
      [&] { g->voidPtrIs(Rpm::_fwkType()); },
      "type mismatch or missing value: Config");
  expectRaise<GenericIf::TypeException>(
      [&] { genericIfOf(m, Which::status)->voidPtrIs(Rpm::_fwkType()); },
      "type mismatch or missing value: Status");
  EXPECT_EQ(g->type(), Config::_fwkType());
  EXPECT_EQ(dynamic_cast<Config::GenericIf_&>(*g).obj(), m.config.ptr());
}

TEST(GenericFramework, CloneKeepsEntityAndConstness) {
  Model m;
  for (bool isConst : {false, true}) {
    Ptr<GenericIf const> const g = genericIfOf(m, Which::inst, isConst);
    Ptr<GenericIf> const c = g->clone();
    // The clone must be a separate interface object, while voidPtrIs shows that it still refers to
    // the same entity and not to a copy of it.
    EXPECT_NE(c, g.ptr());
    EXPECT_EQ(c->isConst(), isConst);
    EXPECT_EQ(c->voidPtrIs(InstallationConfig::_fwkType()), m.inst.ptr());
  }
}

// ---- Interfaces over no entity

TEST(GenericNullEntity, EveryEntityOperationRaisesInsteadOfReadingNull) {
  Model m;
  // An object of another type gives an interface over no Config.
  Ptr<GenericIf> g = Config::_fwkType()->genericIf_(m.status.ptr(), false);
  // The interface itself is not null; only the entity behind it is. That is why it can still give
  // its type's attribute ids and its text, and be cloned, while operations that need the entity
  // raise.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->voidPtrIs(Config::_fwkType()), nullptr);
  EXPECT_EQ(g->strRep().stdString(), "null");
  EXPECT_EQ(g->attributeId("installation"), 260);
  std::string const msg = "no Config entity behind this generic interface";
  expectRaise<GenericIf::NullObjectException>([&] { op(g, 259, Op::kRead); },
                                              msg);
  expectRaise<GenericIf::NullObjectException>([&] { op(g, 260, Op::kCount); },
                                              msg);
  // Attribute 1 belongs to the framework, so the null test has to cover that route as well as the
  // type's own attributes.
  expectRaise<GenericIf::NullObjectException>([&] { op(g, 1, Op::kRead); },
                                              msg);
  // Iterators are refused when they are made, not at the first step, and so is the form that
  // starts at a key.
  expectRaise<GenericIf::NullObjectException>(
      [&] { g->attributeIteratorConst(260); }, msg);
  expectRaise<GenericIf::NullObjectException>(
      [&] { g->attributeIteratorKeyConst(260, u32(1)); }, msg);
  EXPECT_TRUE(g->clone());
}

// ---- Collections

// Installations 5, 1, 3 are added through the interface.
struct Installations : ::testing::Test {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::config);
  // Subscribed after the model is built, so the recorder starts out empty although the model
  // already holds installation 3.
  Ptr<Recorder> events = subscribe(g);

  // The order is that of installationIs: file name first, then index. Arguments in the list are
  // told apart by position only.
  static Ptr<GenericIf> args(char const* f, Kiv::U32 i) {
    return list({gi(f), u32(i)});
  }
  // Takes the iterator by value, so walking it to the end leaves the caller's untouched.
  std::vector<Kiv::U32> keys(GenericIf::AttributeIteratorConst it) {
    std::vector<Kiv::U32> out;
    for (; it; ++it) out.push_back(val<Kiv::U32>(it.key()));
    return out;
  }
};

TEST_F(Installations, CountVersionAddSearchDeleteIterate) {
  // Removes the member the model came with, so counting starts at zero. Taking the events drops
  // the one for this deletion.
  m.config->installationDel(3);
  events->take();
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kCount)), 0u);
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kVersion)), 3u);  // 1, add, delete

  // The indexes are added out of order on purpose: events keep the order of the additions, while
  // iteration below gives 1, 3, 5. The three additions raise the version from 3 to 6.
  for (Kiv::U32 i : {5u, 1u, 3u}) {
    Ptr<GenericIf> member = op(g, 260, Op::kWrite, nullptr, args("f", i));
    ASSERT_TRUE(member);
    EXPECT_EQ(val<Kiv::U32>(op(member, 259, Op::kRead)), i);
  }
  EXPECT_EQ(events->take(), (Events{"260[5]", "260[1]", "260[3]"}));
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kCount)), 3u);
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kVersion)), 6u);

  EXPECT_EQ(keys(g->attributeIteratorConst(260)),
            (std::vector<Kiv::U32>{1, 3, 5}));
  EXPECT_EQ(keys(g->attributeIteratorKeyConst(260, u32(3))),
            (std::vector<Kiv::U32>{3, 5}));
  // Starting at a missing key gives an empty iterator; it does not move on to the next member,
  // which would be 5.
  EXPECT_FALSE(g->attributeIteratorKeyConst(260, u32(4)).nonNull());

  EXPECT_TRUE(val<bool>(op(g, 260, Op::kContains, u32(3))));
  EXPECT_FALSE(val<bool>(op(g, 260, Op::kContains, u32(4))));
  EXPECT_EQ(
      op(g, 260, Op::kRead, u32(5))->voidPtrIs(InstallationConfig::_fwkType()),
      m.config->installation(5).ptr());
  EXPECT_EQ(op(g, 260, Op::kRead, u32(4)), nullptr);

  // Deleting gives back an interface to the removed member, whose attributes stay readable after
  // the collection has let it go. Deleting the same key again gives null and raises no second
  // event.
  Ptr<GenericIf> removed = op(g, 260, Op::kDelete, u32(1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(val<Kiv::String8>(op(removed, 258, Op::kRead)), "f");
  EXPECT_FALSE(m.config->installation(1));
  EXPECT_EQ(op(g, 260, Op::kDelete, u32(1)), nullptr);
  EXPECT_EQ(events->take(), Events{"260[1]"});
}

// Without the model there is no earlier history: an untouched collection has version 1, and one
// addition makes it 2.
TEST(GenericConfig, NewConfigCountsAndVersions) {
  auto config = Extension::configFactory("c");
  Ptr<GenericIf> g = Kiv::KivType::genericIf(config.ptr(), false);
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kCount)), 0u);
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kVersion)), 1u);
  op(g, 260, Op::kWrite, nullptr, list({gi("f"), u32(3)}));
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kCount)), 1u);
  EXPECT_EQ(val<Kiv::U32>(op(g, 260, Op::kVersion)), 2u);
}

// File name and index both match the model's member, so the add gives back that same object and
// tells nobody. Another file name under the taken index 3 raises instead of replacing it.
TEST_F(Installations, AddOfAnExistingMemberReturnsItUnchanged) {
  Ptr<GenericIf> first = op(g, 260, Op::kWrite, nullptr, args("a.swix", 3));
  EXPECT_EQ(first->voidPtrIs(InstallationConfig::_fwkType()), m.inst.ptr());
  EXPECT_TRUE(events->events.empty());
  EXPECT_THROW(op(g, 260, Op::kWrite, nullptr, args("b.swix", 3)),
               Kiv::NameInUseException);
}

// A short list and a null element both count as a missing argument and are reported by the
// argument's name. A value that is no list is reported as the list type, and an element of the
// wrong type by its own type.
TEST_F(Installations, ArgumentListErrors) {
  struct Case {
    Ptr<GenericIf> value;
    char const* message;
  } const cases[] = {
      {list({gi("f")}), "type mismatch or missing value: index"},
      {list({}), "type mismatch or missing value: filename"},
      {list({nullptr, u32(1)}), "type mismatch or missing value: filename"},
      {list({gi("f"), nullptr}), "type mismatch or missing value: index"},
      {nullptr, "type mismatch or missing value: Kiv::GenericIf::List_"},
      {gi("f"), "type mismatch or missing value: Kiv::GenericIf::List_"},
      {list({u32(1), u32(1)}), "type mismatch or missing value: U32"},
  };
  for (auto const& c : cases)
    expectRaise<GenericIf::TypeException>(
        [&] { op(g, 260, Op::kWrite, nullptr, c.value); }, c.message);
  // File name "f" would also clash with the model's a.swix at index 3, but the surplus argument
  // has to be reported first, before an add is tried.
  expectRaise<GenericIf::UnknownArgException>(
      [&] {
        op(g, 260, Op::kWrite, nullptr, list({gi("f"), u32(3), u32(0)}));
      },
      "unexpected extra argument to installation");
  // An add takes its index from the argument list, so a separate key is refused even when it
  // agrees with the list.
  expectRaise<GenericIf::BadIndexAttrException>(
      [&] { op(g, 260, Op::kWrite, u32(3), args("f", 3)); },
      "attribute installation takes no key");
  // For these three operations the key selects the member, so leaving it out is reported as a
  // missing index.
  for (int id : {Op::kRead, Op::kContains, Op::kDelete})
    expectRaise<GenericIf::TypeException>(
        [&] { op(g, 260, id); }, "type mismatch or missing value: index");
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, 260, 7); },
      "operation 7 is not supported on attribute installation");
  expectRaise<GenericIf::TypeException>(
      [&] { g->attributeIteratorKeyConst(260, nullptr); },
      "type mismatch or missing value: index");
  // After all the refusals the model's one installation is still alone and no event was raised: a
  // failed call leaves no trace.
  EXPECT_EQ(m.config->installationCount(), 1u);
  EXPECT_TRUE(events->events.empty());
}

TEST_F(Installations, IteratorKeysAreConstAndRecordsCopyIndependently) {
  op(g, 260, Op::kWrite, nullptr, args("f", 9));
  auto it = g->attributeIteratorConst(260);
  ASSERT_TRUE(it);
  EXPECT_TRUE(it.key()->isConst());
  EXPECT_FALSE(it.obj()->isConst());
  // With members 3 and 9, the copy must stay at 3 while the original moves on to 9, so the two
  // share no position.
  auto copy = it;
  ++it;
  EXPECT_EQ(val<Kiv::U32>(copy.key()), 3u);
  EXPECT_EQ(val<Kiv::U32>(it.key()), 9u);
  ++it;
  EXPECT_FALSE(it);
  // Past the end the iterator gives null for both key and member instead of raising.
  EXPECT_EQ(it.key(), nullptr);
  EXPECT_EQ(it.obj(), nullptr);
  // Members of a const interface are const.
  EXPECT_TRUE(genericIfOf(m, Which::config, true)
                  ->attributeIteratorConst(260)
                  .obj()
                  ->isConst());
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { g->attributeIteratorConst(259); },
      "operation 4 is not supported on attribute extensionsDir");
}

// The iterator stands at 1 in 1, 3, 5 when 3 is removed and 4 added. The next step gives 4, so it
// looks up the following key in the live collection and works on no snapshot.
TEST_F(Installations, IterationFollowsChangesMadeMeanwhile) {
  for (Kiv::U32 i : {1u, 5u}) op(g, 260, Op::kWrite, nullptr, args("f", i));
  auto it = g->attributeIteratorConst(260);
  ASSERT_EQ(val<Kiv::U32>(it.key()), 1u);
  m.config->installationDel(3);
  m.config->installationIs("f", 4);
  ++it;
  EXPECT_EQ(val<Kiv::U32>(it.key()), 4u);
}

// An iterator keeps walking its entity after the interface leaves it, even
// when the interface held the entity's only reference.
TEST(GenericIterators, OutliveTheEntityTheirInterfaceLeaves) {
  struct Case {
    char const* label;
    Ptr<GenericIf> g;
    AttributeId id;
    std::vector<Ptr<GenericIf>> adds;  // values of operation 128
  } const cases[] = {
      {"installation",
       Config::GenericIf_::genericIfListConstructor(list({name("c")})),
       260,
       {list({gi("f"), u32(1)}), list({gi("f"), u32(2)})}},
      {"rpm",
       Info::GenericIf_::genericIfListConstructor(
           list({gi(InfoKey("a.swix", 1))})),
       268,
       {list({name("x.rpm")}), list({name("y.rpm")})}},
      {"info",
       Status::GenericIf_::genericIfListConstructor(list({name("s")})),
       258,
       {list({gi(InfoKey("a.swix", 1))}), list({gi(InfoKey("b.swix", 2))})}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty braces are a null key, since an add takes its arguments from the list in `v`.
    for (auto const& v : c.adds) ASSERT_TRUE(op(c.g, c.id, Op::kWrite, {}, v));
    // Both iterators are made before the interface drops the entity. From then on they alone keep
    // it alive, and the first loop must not spoil the second.
    auto it = c.g->attributeIteratorConst(c.id);
    auto copy = it;
    c.g->notifierIs(nullptr);
    EXPECT_EQ(c.g->voidPtrIs(Kiv::Entity::_fwkType()), nullptr);
    for (auto* i : {&it, &copy}) {
      // Keys are gathered in a set because two of the three collections are hashed and promise no
      // order; only the number of distinct keys is checked.
      std::set<std::string> seen;
      for (; *i; ++*i) {
        EXPECT_TRUE(i->obj());
        seen.insert(text(i->key()));
      }
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

// The owning hash collections, through one table.
struct OwningCase {
  char const* label;
  Which which;
  AttributeId id;
  char const* keyName;
  char const* owner;
  // Makes the key for a small number, so the test can name members it added, 0 to 2, and keys it
  // never adds, such as 9.
  std::function<Ptr<GenericIf>(int)> key;
  // Held as a function and called inside the test, so building this table at start-up does not ask
  // for a type object.
  Kiv::KivType* (*memberType)();
};

OwningCase const kOwning[] = {
    {"rpm", Which::info, 268, "name", "rpm",
     [](int i) { return name(("x" + std::to_string(i) + ".rpm").c_str()); },
     &Rpm::_fwkType},
    {"info", Which::status, 258, "key", "info",
     [](int i) { return gi(InfoKey("x.swix", static_cast<Kiv::U32>(i))); },
     &Info::_fwkType},
};

void PrintTo(OwningCase const& c, std::ostream* os) { *os << c.label; }

class Owning : public ::testing::TestWithParam<OwningCase> {
 protected:
  Model m;
};

TEST_P(Owning, CountSearchAddDeleteIterate) {
  OwningCase const& c = GetParam();
  Ptr<GenericIf> g = genericIfOf(m, c.which);
  auto events = subscribe(g);
  EXPECT_EQ(g->attributeId(c.label), c.id);
  // The model already owns one package and one info, so the counts are taken relative to this: 1
  // becomes 4 after the additions and 3 after the deletion.
  Kiv::U32 const before = val<Kiv::U32>(op(g, c.id, Op::kCount));
  for (int i = 0; i < 3; ++i) {
    Ptr<GenericIf> member = op(g, c.id, Op::kWrite, nullptr, list({c.key(i)}));
    ASSERT_TRUE(member);
    EXPECT_EQ(member->type(), c.memberType());
  }
  EXPECT_EQ(events->events.size(), 3u);
  EXPECT_EQ(val<Kiv::U32>(op(g, c.id, Op::kCount)), before + 3);
  EXPECT_TRUE(val<bool>(op(g, c.id, Op::kContains, c.key(1))));
  EXPECT_FALSE(val<bool>(op(g, c.id, Op::kContains, c.key(9))));

  std::set<std::string> seen;
  // While walking, each key is also used for a read, which must lead to the same member as the
  // iterator. The set makes the check independent of the hash order.
  for (auto it = g->attributeIteratorConst(c.id); it; ++it) {
    EXPECT_TRUE(it.key()->isConst());
    seen.insert(text(it.key()));
    EXPECT_EQ(text(op(g, c.id, Op::kRead, it.key())), text(it.obj()));
  }
  EXPECT_EQ(seen.size(), before + 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.count(text(c.key(i))));

  auto at = g->attributeIteratorKeyConst(c.id, c.key(2));
  ASSERT_TRUE(at);
  EXPECT_EQ(text(at.key()), text(c.key(2)));
  EXPECT_FALSE(g->attributeIteratorKeyConst(c.id, c.key(9)));

  // The second delete and the read afterwards both give null: a missing key is a normal answer
  // here, while a missing key argument, tested below, raises.
  Ptr<GenericIf> removed = op(g, c.id, Op::kDelete, c.key(1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->type(), c.memberType());
  EXPECT_EQ(op(g, c.id, Op::kDelete, c.key(1)), nullptr);
  EXPECT_EQ(op(g, c.id, Op::kRead, c.key(1)), nullptr);
  EXPECT_EQ(val<Kiv::U32>(op(g, c.id, Op::kCount)), before + 2);

  std::string const keyName = c.keyName;
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, c.id, Op::kRead); },
      "type mismatch or missing value: " + keyName);
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, c.id, Op::kWrite, nullptr, list({})); },
      "type mismatch or missing value: " + keyName);
  // Each member takes one argument, its key, so a second key is surplus; it is not taken as a
  // request for two members.
  expectRaise<GenericIf::UnknownArgException>(
      [&] {
        op(g, c.id, Op::kWrite, nullptr, list({c.key(5), c.key(6)}));
      },
      std::string("unexpected extra argument to ") + c.owner);
}

INSTANTIATE_TEST_SUITE_P(HashCollections, Owning, ::testing::ValuesIn(kOwning),
                         [](auto const& p) { return p.param.label; });

TEST(GenericRpm, RemovedPackageStillReachable) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::info);
  // Info drops its own reference here; the returned interface keeps the package readable,
  // attribute values included.
  Ptr<GenericIf> removed = op(g, 268, Op::kDelete, name("p.rpm"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(val<Kiv::String8>(op(removed, 259, Op::kRead)), "pkg");
  EXPECT_EQ(m.info->rpmCount(), 0u);
}

TEST(GenericInstalledRpm, ReferencesAddReadIterateDelete) {
  Model m;
  Ptr<GenericIf> g = genericIfOf(m, Which::info);
  auto events = subscribe(g);
  Ptr<GenericIf> package = genericIfOf(m, Which::rpm);
  // This collection refers to packages that exist already, so the value is the package's interface
  // itself and not an argument list. The key is taken from the package, and the write gives back
  // null where an owning collection gives the new member.
  EXPECT_EQ(op(g, 269, Op::kWrite, nullptr, package), nullptr);
  EXPECT_EQ(events->take(), Events{"269['p.rpm']"});
  EXPECT_EQ(m.info->installedRpm("p.rpm"), m.rpm);
  EXPECT_EQ(val<Kiv::U32>(op(g, 269, Op::kCount)), 1u);
  EXPECT_EQ(op(g, 269, Op::kRead, name("p.rpm"))->voidPtrIs(Rpm::_fwkType()),
            m.rpm.ptr());

  auto it = g->attributeIteratorConst(269);
  ASSERT_TRUE(it);
  EXPECT_EQ(it.obj()->voidPtrIs(Rpm::_fwkType()), m.rpm.ptr());
  EXPECT_EQ(text(it.key()), "'p.rpm'");
  EXPECT_EQ(g->attributeIteratorKeyConst(269, name("p.rpm"))
                .obj()
                ->voidPtrIs(Rpm::_fwkType()),
            m.rpm.ptr());

  EXPECT_THROW(op(g, 269, Op::kWrite), Kiv::RangeException);
  // A package's name is not accepted in place of the package, and the message gives the type of
  // the value that was passed.
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, 269, Op::kWrite, nullptr, gi("p.rpm")); },
      "type mismatch or missing value: String8");
  Ptr<GenericIf> removed = op(g, 269, Op::kDelete, name("p.rpm"));
  EXPECT_EQ(removed->voidPtrIs(Rpm::_fwkType()), m.rpm.ptr());
  EXPECT_EQ(m.info->installedRpmCount(), 0u);
  EXPECT_EQ(m.info->rpmCount(), 1u);  // the package itself stays
}

// ---- List constructors and the type objects' factories

TEST(GenericListConstructor, MakesFreeWritableEntities) {
  struct Case {
    Kiv::KivType* type;
    Ptr<GenericIf> arg;
    char const* argName;
    char const* owner;
  } const cases[] = {
      {Config::_fwkType(), name("c"), "name", "Config"},
      {Rpm::_fwkType(), name("r.rpm"), "name", "Rpm"},
      {Status::_fwkType(), name("s"), "name", "Status"},
      {Info::_fwkType(), gi(InfoKey("i.swix", 2)), "key", "Info"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.owner);
    Ptr<GenericIf> const args = list({c.arg});
    // The flag is not used: a list constructor's result is writable.
    Ptr<GenericIf> g = c.type->genericIf(args.ptr(), true);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->isConst());
    EXPECT_EQ(g->type(), c.type);
    // voidPtrIs was asked for Entity, so casting the untyped pointer back to exactly that type is
    // valid for the four types.
    auto const* e =
        static_cast<Kiv::Entity const*>(g->voidPtrIs(Kiv::Entity::_fwkType()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->parent(), nullptr);
    EXPECT_EQ(e->references(), 1u);  // the interface is its only owner
    std::string const argName = c.argName;
    // The one argument is required and a second is refused, with the same exceptions and wording
    // as an add to a collection.
    expectRaise<GenericIf::TypeException>(
        [&] { c.type->genericIf(list({}).ptr(), false); },
        "type mismatch or missing value: " + argName);
    expectRaise<GenericIf::UnknownArgException>(
        [&] {
          c.type->genericIf(list({c.arg, c.arg}).ptr(), false);
        },
        std::string("unexpected extra argument to ") + c.owner);
  }
  Ptr<GenericIf> rpm =
      Rpm::GenericIf_::genericIfListConstructor(list({name("r.rpm")}));
  EXPECT_EQ(text(op(rpm, 258, Op::kRead)), "'r.rpm'");
  // An installation cannot be made from a list at all, so its type object raises whatever the list
  // holds.
  EXPECT_THROW(InstallationConfig::_fwkType()->genericIf(list({}).ptr(), false),
               Kiv::RangeException);
}

TEST(GenericTypeObjects, FromTextAndFromObjects) {
  Model m;
  // Paths are looked up from the root directory, so the config has to be entered there first.
  Kiv::Dir::root()->entityIs(m.config);
  Ptr<GenericIf> g =
      Config::_fwkType()->genericIf(Kiv::String8("/'cfg'"), true);
  EXPECT_EQ(g->voidPtrIs(Config::_fwkType()), m.config.ptr());
  EXPECT_TRUE(g->isConst());
  Ptr<GenericIf> inst = InstallationConfig::_fwkType()->genericIf(
      Kiv::String8("/'cfg'/installation[3]"), false);
  EXPECT_EQ(inst->voidPtrIs(InstallationConfig::_fwkType()), m.inst.ptr());
  EXPECT_EQ(text(inst), "/'cfg'/installation[3]");
  // The text "null" gives an interface with no entity behind it, whereas a null object pointer, at
  // the end of this test, gives no interface at all.
  EXPECT_EQ(Config::_fwkType()
                ->genericIf(Kiv::String8("null"), false)
                ->voidPtrIs(Config::_fwkType()),
            nullptr);
  // The path before the blank is valid, so it is the leftover text that makes the whole string be
  // refused.
  EXPECT_THROW(Config::_fwkType()->genericIf(Kiv::String8("/'cfg' x"), false),
               Kiv::RangeException);
  // The root directory is shared by the whole process, so the entry is taken out again before
  // other tests can meet it.
  Kiv::Dir::root()->entityDel("cfg");

  Ptr<GenericIf> s = Status::_fwkType()->genericIf_(m.status.ptr(), true);
  EXPECT_EQ(s->voidPtrIs(Status::_fwkType()), m.status.ptr());
  EXPECT_EQ(
      Kiv::KivType::genericIf(static_cast<Kiv::PtrInterface*>(nullptr), false),
      nullptr);
}

}  // namespace
