// What loading the module leaves behind: the declarations the global
// reactor recorded, the ten type objects and their type nodes, and the
// attribute-descriptor cache. The expected tables are written out here, not
// taken from the schema tables, so a wrong id or flag word there fails.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Declarations.h"
#include "Kiv/Dir.h"
#include "Kiv/KivType.h"

namespace {

using Kiv::IntrospectionNode;
using Kiv::KivType;
using Flags = KivType::KivTypeFlags;

// ---- The declaration sequence

struct Row {
  // A row is one declaration, flattened. Fields that do not apply to its kind keep their defaults
  // in both the recorded and the expected row, so a value that turns up where none belongs makes
  // the comparison fail.
  int depth = 0;
  char kind = '?';   // n namespace, t type, a attribute
  std::string name;  // qualified for scopes
  // types
  std::string base;
  unsigned typeFlags = 0;
  unsigned size = 0;
  std::string ctor;
  std::string valAttr;
  // attributes
  char via = '-';  // d defNoninstantiatingAttr, h handleAttr
  int id = 0;
  std::string valueType;
  unsigned word0 = 0;
  unsigned word1 = 0;
  int introspection = -1;  // -1: not given
  std::string keyType;
  std::string keyAttr;
  std::string keyAttrName;
  std::string element;
  int ordered = -1;  // -1: not given
  unsigned collectionKind = 0;

  // Compares every field. A field added to Row takes part at once, so flatten and the builders
  // below must agree on it, or both leave it at its default.
  bool operator==(Row const&) const = default;
};

// GoogleTest finds this function through the argument's namespace and uses it to print rows in
// failure messages. Fields of other kinds are left out, and the stream is set back to decimal
// after each hexadecimal part.
void PrintTo(Row const& r, std::ostream* os) {
  *os << r.depth << ' ' << r.kind << ' ' << r.name;
  if (r.kind == 't')
    *os << " base=" << r.base << " flags=" << r.typeFlags << " size=" << r.size
        << " ctor=(" << r.ctor << ") value=" << r.valAttr;
  if (r.kind == 'a')
    *os << ' ' << r.via << " id=" << r.id << " type=" << r.valueType << std::hex
        << " flags=0x" << r.word0 << "/0x" << r.word1 << std::dec
        << " introspection=" << r.introspection << " key=" << r.keyType
        << " keyAttr=" << r.keyAttr << " keyAttrName=" << r.keyAttrName
        << " element=(" << r.element << ") ordered=" << r.ordered << std::hex
        << " kind=0x" << r.collectionKind << std::dec;
}

// Joins parameters into one comparable string: the constructor of InfoKey gives
// "filename:Kiv::String, generation:U32". No parameters give an empty string, the same as the
// field's default.
std::string params(std::vector<Kiv::IntrospectionParam> const& ps) {
  std::string out;
  for (auto const& p : ps) {
    if (!out.empty()) out += ", ";
    out += p.name.stdString() + ":" + p.typeName.stdString();
  }
  return out;
}

// Walks the tree with each parent before its children, so rows come out in nesting order. The root
// yields no row and its children start at depth 0. That puts the namespace at 0, Extension::Info
// at 1, its Presence at 2 and the enumerator absent at 3.
void flatten(IntrospectionNode const& n, int depth, std::vector<Row>& out) {
  using K = IntrospectionNode::Kind;
  if (n.kind != K::root) {
    Row r;
    r.depth = depth;
    if (n.kind == K::attr) {
      r.kind = 'a';
      // Attributes are recorded under their plain name, types and namespaces under the qualified
      // one. An attribute's owner therefore shows only through its depth and its place in the
      // sequence.
      r.name = n.name.stdString();
      r.via = n.via == IntrospectionNode::Via::def ? 'd' : 'h';
      r.id = n.id;
      r.valueType = n.valueType.stdString();
      r.word0 = n.flags.word0;
      r.word1 = n.flags.word1;
      // An introspection value of 0 is a real setting, so an absent one is mapped to -1 to keep
      // the two apart. The ordered field is treated the same way.
      r.introspection =
          n.introspection ? static_cast<int>(*n.introspection) : -1;
      r.keyType = n.keyType.stdString();
      r.keyAttr = n.keyAttr.stdString();
      r.keyAttrName = n.keyAttrName.stdString();
      r.element = params(n.elementParams);
      r.ordered = n.ordered ? *n.ordered : -1;
      r.collectionKind = n.collectionKind;
    } else {
      r.kind = n.kind == K::type ? 't' : 'n';
      r.name = n.qualifiedName.stdString();
      r.base = n.base.stdString();
      r.typeFlags = n.typeFlags.value();
      r.size = n.size;
      r.ctor = params(n.ctorParams);
      r.valAttr = n.valAttr.stdString();
    }
    // The row is stored before the children are visited, which is what puts a scope ahead of its
    // contents.
    out.push_back(std::move(r));
  }
  for (auto const& c : n.children)
    flatten(c, n.kind == K::root ? 0 : depth + 1, out);
}

std::vector<Row> recorded() {
  std::vector<Row> rows;
  flatten(Kiv::IntrospectionReactor::global()->record(), 0, rows);
  return rows;
}

// Flag words and introspection flags per role.
struct Role {
  // The three values that attributes of the same role share, so the table below names a role
  // instead of repeating the words. An introspection value of -1 stands for "not given", as in
  // Row.
  unsigned word0, word1;
  int introspection;
};
constexpr Role kNondestructing{0x2043, 0x1000000, 0};
constexpr Role kAttrLog{0x22001, 0x400, 8};
constexpr Role kKey{0x200001, 0x400, 0};
constexpr Role kCtorParam{0x220109, 0x40000400, 2};
constexpr Role kEntityName{0x220001, 0x400, 0};
constexpr Role kFromKey{0x220001, 0x40000400, 0};
// Differs from kFromKey only by 0x10 in the second word.
constexpr Role kConstant{0x220001, 0x40000410, 0};
constexpr Role kMutable{0x220143, 0x1000400, 2};
constexpr Role kComputed{0x20001, 0x400, 8};
constexpr Role kEnumerator{0x20001, 0x40200400, 0};
// Differs from kReferencing only by 0x10000000 in the second word. Neither collection role has an
// introspection value.
constexpr Role kOwning{0x9a20143, 0x11000400, -1};
constexpr Role kReferencing{0x9a20143, 0x1000400, -1};

constexpr unsigned kEntityFlags = Flags::kEntity | Flags::kGenericIfSupport;
constexpr unsigned kValueFlags = Flags::kValue | Flags::kGenericIfSupport;
constexpr unsigned kEnumFlags =
    Flags::kValue | Flags::kEnumType | Flags::kGenericIfSupport;

Row ns(char const* name) {
  Row r;
  r.kind = 'n';
  r.name = name;
  return r;
}

// The last argument names the value attribute. The enumerations pass "value", while entities and
// InfoKey leave it empty.
Row type(int depth, char const* name, char const* base, unsigned flags,
         unsigned size, char const* ctor, char const* valAttr = "") {
  Row r;
  r.depth = depth;
  r.kind = 't';
  r.name = name;
  r.base = base;
  r.typeFlags = flags;
  r.size = size;
  r.ctor = ctor;
  r.valAttr = valAttr;
  return r;
}

// Sets only what every attribute has. The key, element and ordering fields stay at their defaults,
// and collection fills them in afterwards.
Row attr(int depth, char via, char const* name, int id, char const* valueType,
         Role role) {
  Row r;
  r.depth = depth;
  r.kind = 'a';
  r.via = via;
  r.name = name;
  r.id = id;
  r.valueType = valueType;
  r.word0 = role.word0;
  r.word1 = role.word1;
  r.introspection = role.introspection;
  return r;
}

// Depth 2 fits attributes directly inside a type of the namespace: namespace 0, type 1, attribute
// 2.
Row scalar(char const* name, int id, char const* valueType, Role role) {
  return attr(2, 'd', name, id, valueType, role);
}

// One level deeper than scalar, because the enumeration itself sits at depth 2 inside its entity
// type. The id is the enumerator's number, and the value type is the enumeration.
Row enumerator(char const* name, int id, char const* enumeration) {
  return attr(3, 'd', name, id, enumeration, kEnumerator);
}

// Collections are recorded through handleAttr, with the element type as the value type. The
// factory text lists the parameters for creating an element. The key attribute is given twice: as
// the attribute found in the owner's scope, which may be empty, and as a plain name, which is
// always filled in.
Row collection(char const* name, int id, char const* element, Role role,
               char const* keyType, char const* keyAttr,
               char const* keyAttrName, char const* factory, int ordered) {
  Row r = attr(2, 'h', name, id, element, role);
  r.keyType = keyType;
  r.keyAttr = keyAttr;
  r.keyAttrName = keyAttrName;
  r.element = factory;
  r.ordered = ordered;
  r.collectionKind = 0x22;
  return r;
}

// The copies of Kiv::Entity's attributes that every entity type gets first.
void inherited(std::vector<Row>& rows) {
  // The inherited copies carry zero flag words and an introspection value of 0, not -1, so the
  // value counts as given.
  rows.push_back(attr(2, 'h', "name", 1, "Kiv::Name", {0, 0, 0}));
  rows.push_back(attr(2, 'h', "parent", 2, "Kiv::Entity", {0, 0, 0}));
}

// These two have the same ids in every entity type. They follow the inherited copies, or the
// nested enumerations where a type has some.
void framework(std::vector<Row>& rows) {
  rows.push_back(scalar("isNondestructing", 6, "bool", kNondestructing));
  rows.push_back(scalar("kivHasAttrLogInterface", 154, "bool", kAttrLog));
}

// The order of the calls is part of the expectation, since rows are compared by index. A new
// attribute must be inserted at the place where the module declares it, not just anywhere in its
// type.
std::vector<Row> expected() {
  std::vector<Row> r;
  r.push_back(ns("Extension"));

  // Sizes come from sizeof, so the table holds on platforms with other layouts, while the names
  // and ids stay literal. Note the two spellings: the constructor parameter is recorded as
  // Kiv::String, the attribute as Kiv::String8.
  r.push_back(type(1, "Extension::InstallationConfig", "Kiv::Entity",
                   kEntityFlags, sizeof(Extension::InstallationConfig),
                   "name:Kiv::Name, filename:Kiv::String, index:U32"));
  inherited(r);
  framework(r);
  r.push_back(scalar("filename", 258, "Kiv::String8", kCtorParam));
  r.push_back(scalar("index", 259, "U32", kCtorParam));
  r.push_back(scalar("force", 260, "bool", kMutable));
  // The key attribute has id 0 and closes the list of its type, out of numeric order.
  r.push_back(scalar("fwkKey", 0, "U32", kKey));

  r.push_back(type(1, "Extension::Config", "Kiv::Entity", kEntityFlags,
                   sizeof(Extension::Config), "name:Kiv::Name"));
  inherited(r);
  framework(r);
  r.push_back(scalar("extensionsDirDefault", 258, "Kiv::String8", kConstant));
  r.push_back(scalar("extensionsDir", 259, "Kiv::String8", kMutable));
  // The key attribute "index" is not in Config's scope: none is given.
  r.push_back(collection("installation", 260, "Extension::InstallationConfig",
                         kOwning, "U32", "", "index",
                         "filename:Kiv::String, index:U32", 1));

  r.push_back(type(1, "Extension::Rpm", "Kiv::Entity", kEntityFlags,
                   sizeof(Extension::Rpm), "name:Kiv::Name"));
  inherited(r);
  framework(r);
  r.push_back(scalar("filename", 258, "Kiv::Name", kEntityName));
  // Counts from 259 for packageName to 266 for license, so installedSize follows at 267. Inserting
  // a name in this list shifts the ids of all later ones.
  int id = 259;
  for (char const* s : {"packageName", "version", "release", "vendor",
                        "summary", "description", "url", "license"})
    r.push_back(scalar(s, id++, "Kiv::String8", kMutable));
  r.push_back(scalar("installedSize", 267, "U64", kMutable));
  r.push_back(scalar("fwkKey", 0, "Kiv::Name", kKey));

  // A value type: it has no base and gets neither the inherited nor the framework rows, and its
  // own ids start at 2.
  r.push_back(type(1, "Extension::InfoKey", "", kValueFlags,
                   sizeof(Extension::InfoKey),
                   "filename:Kiv::String, generation:U32"));
  r.push_back(scalar("filename", 2, "Kiv::String8", kCtorParam));
  r.push_back(scalar("generation", 3, "U32", kCtorParam));
  r.push_back(scalar("hash", 4, "U32", kComputed));

  r.push_back(type(1, "Extension::Info", "Kiv::Entity", kEntityFlags,
                   sizeof(Extension::Info), "key:Extension::InfoKey"));
  inherited(r);
  // The nested enumerations come after the inherited copies and before the framework attributes.
  // Each is followed directly by its enumerators.
  r.push_back(
      type(2, "Extension::Info::Presence", "", kEnumFlags, 4, "", "value"));
  r.push_back(enumerator("absent", 0, "Extension::Info::Presence"));
  r.push_back(enumerator("present", 1, "Extension::Info::Presence"));
  r.push_back(
      type(2, "Extension::Info::Status", "", kEnumFlags, 4, "", "value"));
  r.push_back(enumerator("notInstalled", 0, "Extension::Info::Status"));
  r.push_back(enumerator("installed", 1, "Extension::Info::Status"));
  r.push_back(enumerator("forceInstalled", 2, "Extension::Info::Status"));
  r.push_back(
      type(2, "Extension::Info::Format", "", kEnumFlags, 4, "", "value"));
  r.push_back(enumerator("formatRpm", 0, "Extension::Info::Format"));
  r.push_back(enumerator("formatSwix", 1, "Extension::Info::Format"));
  framework(r);
  r.push_back(scalar("key", 258, "Extension::InfoKey", kCtorParam));
  r.push_back(scalar("filename", 259, "Kiv::String8", kFromKey));
  r.push_back(scalar("generation", 260, "U32", kFromKey));
  r.push_back(scalar("filepath", 261, "Kiv::String8", kMutable));
  r.push_back(scalar("presence", 262, "Extension::Info::Presence", kMutable));
  r.push_back(scalar("presenceDetail", 263, "Kiv::String8", kMutable));
  r.push_back(scalar("status", 264, "Extension::Info::Status", kMutable));
  r.push_back(scalar("statusDetail", 265, "Kiv::String8", kMutable));
  r.push_back(scalar("format", 266, "Extension::Info::Format", kMutable));
  r.push_back(scalar("primaryRpm", 267, "Kiv::String8", kMutable));
  // "name" is found: it is the inherited copy in Info's scope.
  r.push_back(collection("rpm", 268, "Extension::Rpm", kOwning, "Kiv::Name",
                         "name", "name", "name:Kiv::Name", 0));
  // The referencing collection has no factory parameters and no ordering, unlike rpm, which holds
  // the same element type.
  r.push_back(collection("installedRpm", 269, "Extension::Rpm", kReferencing,
                         "Kiv::Name", "name", "name", "", -1));
  r.push_back(scalar("fwkKey", 0, "Extension::InfoKey", kKey));

  r.push_back(type(1, "Extension::Status", "Kiv::Entity", kEntityFlags,
                   sizeof(Extension::Status), "name:Kiv::Name"));
  inherited(r);
  r.push_back(type(2, "Extension::Status::InitializationStatus", "", kEnumFlags,
                   4, "", "value"));
  char const* const kInit = "Extension::Status::InitializationStatus";
  r.push_back(enumerator("notInitialized", 0, kInit));
  r.push_back(enumerator("inProgress", 1, kInit));
  r.push_back(enumerator("completed", 2, kInit));
  r.push_back(enumerator("failed", 3, kInit));
  framework(r);
  // As with Config's installation, the key attribute belongs to the element and not to this type,
  // so only its name is expected: "key" is declared in Info, not in Status.
  r.push_back(collection("info", 258, "Extension::Info", kOwning,
                         "Extension::InfoKey", "", "key",
                         "key:Extension::InfoKey", 0));
  r.push_back(scalar("initializationStatus", 259, kInit, kMutable));
  r.push_back(
      scalar("initializationStatusDetail", 260, "Kiv::String8", kMutable));
  return r;
}

TEST(Registration, DeclarationSequenceIsExactlyTheExpectedTable) {
  std::vector<Row> const got = recorded();
  std::vector<Row> const want = expected();
  // Only the common length is compared, so a shorter record cannot be read past its end; the size
  // check afterwards reports the difference. One missing row shifts all that follow, so the first
  // failing index is the one to look at.
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    EXPECT_EQ(got[i], want[i]) << "row " << i;
  EXPECT_EQ(got.size(), want.size())
      << Kiv::IntrospectionReactor::global()->recordText().c_str();
  // Every scope opened while declaring must have been closed again; one left open would take in
  // later declarations as its children.
  EXPECT_EQ(Kiv::IntrospectionReactor::global()->openScopeCount(), 0u);
}

TEST(Registration, TypeObjectsHoldTheDeclaredAttributesInOrder) {
  KivType* rpm = Extension::Rpm::_fwkType();
  std::vector<std::string> names;
  for (Kiv::U32 i = 0; i < rpm->attributeQCount(); ++i) {
    Kiv::KivAttr* a = rpm->attributeQ(i);
    // This holds for name and parent as well: the inherited attributes are objects of Rpm's own,
    // not those of Kiv::Entity.
    EXPECT_EQ(a->owner(), rpm) << a->name().c_str();
    names.push_back(a->name().stdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "name", "parent", "isNondestructing",
                       "kivHasAttrLogInterface", "filename", "packageName",
                       "version", "release", "vendor", "summary", "description",
                       "url", "license", "installedSize", "fwkKey"}));
  // Collections carry their element and key types and key attribute.
  Kiv::KivAttr const* installation =
      Extension::Config::_fwkType()->type_Attr()->attr("installation");
  // Stops the test here, because the checks below dereference the pointer.
  ASSERT_NE(installation, nullptr);
  EXPECT_EQ(installation->valueType(),
            Extension::InstallationConfig::_fwkType());
  // The key recorded as "U32" in the declaration table resolves to the type object of the built-in
  // unsigned int.
  EXPECT_EQ(installation->keyType(), Kiv::Builtin<unsigned int>::_fwkType());
  Kiv::KivAttr const* rpmColl =
      Extension::Info::_fwkType()->type_Attr()->attr("rpm");
  ASSERT_NE(rpmColl, nullptr);
  // Compares pointers: the key attribute is the very object that Info holds under "name", its
  // inherited copy.
  EXPECT_EQ(rpmColl->keyAttr(),
            Extension::Info::_fwkType()->type_Attr()->attr("name"));
  // Enumerations: nested in their type, with the value attribute installed.
  KivType* presence = Extension::Info::_fwkType_Presence();
  EXPECT_EQ(presence->scope(), Extension::Info::_fwkType());
  ASSERT_NE(presence->valAttr(), nullptr);
  EXPECT_EQ(presence->valAttr()->name(), "value");
  EXPECT_EQ(Extension::Status::_fwkType_InitializationStatus()->scope(),
            Extension::Status::_fwkType());
}

// This order differs from the declaration table, where InstallationConfig comes first. InfoKey and
// the enumerations are absent because they do not derive from Kiv::Entity.
TEST(Registration, EntityTypesJoinTheBaseInTheOrderTheRegistrationMadeThem) {
  KivType* entity = Kiv::Entity::_fwkType();
  std::vector<KivType*> derived;
  for (Kiv::U32 i = 0; i < entity->derivedTypeQCount(); ++i)
    derived.push_back(entity->derivedTypeQ(i));
  // The first accessor the static initializer calls runs the registration,
  // which makes the type objects with Config first.
  EXPECT_EQ(derived,
            (std::vector<KivType*>{
                Extension::Config::_fwkType(), Extension::Info::_fwkType(),
                Extension::InstallationConfig::_fwkType(),
                Extension::Rpm::_fwkType(), Extension::Status::_fwkType()}));
}

TEST(Registration, RunningItAgainDeclaresNothing) {
  auto const r = Kiv::IntrospectionReactor::global();
  // Both counts are taken before the registration is called again, so the test does not depend on
  // how many declarations there are. Calling two accessors as well shows that asking for a type
  // object does not declare it anew.
  auto const before = r->declarationCount();
  std::size_t const rows = recorded().size();
  Extension::kivInitExtensionMgrForTest();
  Extension::Rpm::_fwkType();
  Extension::Info::_fwkType_Presence();
  EXPECT_EQ(r->declarationCount(), before);
  EXPECT_EQ(recorded().size(), rows);
  EXPECT_EQ(Extension::Rpm::_fwkType()->attributeQCount(), 15u);
}

// ---- Type objects

struct TypeCase {
  // Holds the accessor and not its result, so building the table calls nothing; the type objects
  // are fetched only when a test runs.
  KivType* (*fwkType)();
  char const* node;
  char const* shortName;
  bool entity;
};
TypeCase const kTypes[] = {
    {&Extension::InstallationConfig::_fwkType, "Extension::InstallationConfig",
     "InstallationConfig", true},
    {&Extension::Config::_fwkType, "Extension::Config", "Config", true},
    {&Extension::Rpm::_fwkType, "Extension::Rpm", "Rpm", true},
    {&Extension::InfoKey::_fwkType, "Extension::InfoKey", "InfoKey", false},
    {&Extension::Info::_fwkType, "Extension::Info", "Info", true},
    {&Extension::Status::_fwkType, "Extension::Status", "Status", true},
    {&Extension::Info::_fwkType_Presence, "Extension::Info::Presence",
     "Presence", false},
    {&Extension::Info::_fwkType_Status, "Extension::Info::Status", "Status",
     false},
    {&Extension::Info::_fwkType_Format, "Extension::Info::Format", "Format",
     false},
    {&Extension::Status::_fwkType_InitializationStatus,
     "Extension::Status::InitializationStatus", "InitializationStatus", false},
};

// Identity is checked by pointer: repeated calls and the lookup by qualified name must give the
// same object, and no two types may share one. The short name alone is not enough, since "Status"
// belongs both to the entity type and to the enumeration inside Info.
TEST(TypeObjects, OneNondestructingObjectPerTypeUnderItsTypeNode) {
  std::vector<KivType*> seen;
  for (auto const& c : kTypes) {
    SCOPED_TRACE(c.node);
    KivType* t = c.fwkType();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(c.fwkType(), t);
    EXPECT_EQ(KivType::typeNode(c.node), t);
    EXPECT_EQ(t->name(), c.shortName);
    EXPECT_EQ(t->qualifiedName(), c.node);
    EXPECT_EQ(t->base(), c.entity ? Kiv::Entity::_fwkType() : nullptr);
    EXPECT_EQ(t->isEntity(), c.entity);
    EXPECT_TRUE(t->isNondestructing());
    for (KivType* s : seen) EXPECT_NE(s, t);
    seen.push_back(t);
  }
}

TEST(TypeObjects, FwkTypeOfEachEntityAndKeyIsItsAccessorsObject) {
  // The Is calls create the children inside their parents, which gives one live object of each
  // entity type to ask for its type.
  auto status = Kiv::make<Extension::Status>("s");
  auto info = status->infoIs(Extension::InfoKey("a.swix", 1));
  auto rpm = info->rpmIs("x.rpm");
  auto config = Kiv::make<Extension::Config>("c");
  auto inst = config->installationIs("a.swix", 2);
  EXPECT_EQ(status->fwkType(), Extension::Status::_fwkType());
  EXPECT_EQ(info->fwkType(), Extension::Info::_fwkType());
  EXPECT_EQ(rpm->fwkType(), Extension::Rpm::_fwkType());
  EXPECT_EQ(config->fwkType(), Extension::Config::_fwkType());
  EXPECT_EQ(inst->fwkType(), Extension::InstallationConfig::_fwkType());
  EXPECT_EQ(Extension::InfoKey("k", 1).fwkType(),
            Extension::InfoKey::_fwkType());
  // Through a reference to the base the answer must still be Rpm's type, so the call has to be
  // resolved by the object and not by the static type.
  Kiv::Entity const& asEntity = *rpm;
  EXPECT_EQ(asEntity.fwkType(), Extension::Rpm::_fwkType());
}

TEST(TypeObjects, NewEntityByNameForTheRootsAndRpmPlacesNothing) {
  auto dir = Kiv::make<Kiv::Dir>("d");
  struct Case {
    KivType* (*fwkType)();
    // A lambda without captures converts to this pointer, so each row can carry its own
    // dynamic_cast.
    bool (*isType)(Kiv::Entity*);
  } const cases[] = {
      {&Extension::Config::_fwkType,
       [](Kiv::Entity* e) {
         return dynamic_cast<Extension::Config*>(e) != nullptr;
       }},
      {&Extension::Rpm::_fwkType,
       [](Kiv::Entity* e) {
         return dynamic_cast<Extension::Rpm*>(e) != nullptr;
       }},
      {&Extension::Status::_fwkType,
       [](Kiv::Entity* e) {
         return dynamic_cast<Extension::Status*>(e) != nullptr;
       }},
  };
  for (auto const& c : cases) {
    // Each type is created once without a directory and once with one. Both must give the same
    // result: a named entity with no parent.
    for (Kiv::Dir* d : {static_cast<Kiv::Dir*>(nullptr), dir.ptr()}) {
      Kiv::Ptr<Kiv::Entity> e = c.fwkType()->newEntity("made", d);
      ASSERT_NE(e, nullptr);
      SCOPED_TRACE(c.fwkType()->name().c_str());
      EXPECT_TRUE(c.isType(e.ptr()));
      EXPECT_EQ(e->name(), "made");
      EXPECT_EQ(e->parent(), nullptr);
      // A count of 1 means that the local pointer is the sole holder; an entity also kept by the
      // directory would show more.
      EXPECT_EQ(e->references(), 1u) << "the only reference";
    }
  }
  // Three entities were made with this directory as the argument, and none was added to it.
  EXPECT_EQ(dir->entityCount(), 0u);
  // Types whose objects need more than a name keep the framework's refusal.
  for (KivType* t :
       {Extension::Info::_fwkType(), Extension::InstallationConfig::_fwkType(),
        Extension::InfoKey::_fwkType(), Extension::Info::_fwkType_Format()}) {
    SCOPED_TRACE(t->qualifiedName().c_str());
    EXPECT_THROW(t->newEntity("x", dir.ptr()), Kiv::RangeException);
  }
}

// ---- The attribute-descriptor cache

TEST(AttributeCache, HoldsTheMutableAttributesOfEachEntityType) {
  // Cached entries are pairs of id and name. The ids that must give null include constructor
  // parameters, constants and keys, and also numbers the type does not list in its own table, such
  // as 261 for Status, whose last id is 260.
  struct Case {
    Extension::schema::TypeDesc const& type;
    KivType* (*fwkType)();
    std::vector<std::pair<int, char const*>> cached;
    std::vector<int> notCached;
  } const cases[] = {
      {Extension::schema::kInstallationConfigType,
       &Extension::InstallationConfig::_fwkType,
       {{6, "isNondestructing"}, {260, "force"}},
       {154, 258, 259, 0, 1}},
      {Extension::schema::kConfigType,
       &Extension::Config::_fwkType,
       {{6, "isNondestructing"}, {259, "extensionsDir"}, {260, "installation"}},
       {154, 258}},
      {Extension::schema::kRpmType,
       &Extension::Rpm::_fwkType,
       {{6, "isNondestructing"},
        {259, "packageName"},
        {260, "version"},
        {261, "release"},
        {262, "vendor"},
        {263, "summary"},
        {264, "description"},
        {265, "url"},
        {266, "license"},
        {267, "installedSize"}},
       {154, 258, 0}},
      {Extension::schema::kInfoType,
       &Extension::Info::_fwkType,
       {{6, "isNondestructing"},
        {261, "filepath"},
        {262, "presence"},
        {263, "presenceDetail"},
        {264, "status"},
        {265, "statusDetail"},
        {266, "format"},
        {267, "primaryRpm"},
        {268, "rpm"},
        {269, "installedRpm"}},
       {154, 258, 259, 260, 0}},
      {Extension::schema::kStatusType,
       &Extension::Status::_fwkType,
       {{6, "isNondestructing"},
        {258, "info"},
        {259, "initializationStatus"},
        {260, "initializationStatusDetail"}},
       {154, 261}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.fwkType()->qualifiedName().c_str());
    for (auto const& [id, name] : c.cached) {
      // Lookup needs the type as well as the id, because ids repeat: 260 is force in
      // InstallationConfig, installation in Config and version in Rpm, and in Info it is
      // generation, which is not cached. The owner check makes sure that the descriptor comes from
      // the right type.
      Kiv::KivAttr const* a = Extension::schema::cachedAttr(c.type, id);
      ASSERT_NE(a, nullptr) << id;
      EXPECT_EQ(a->name(), name);
      EXPECT_EQ(a->id(), id);
      EXPECT_EQ(a->owner(), c.fwkType()) << name;
    }
    for (int id : c.notCached)
      EXPECT_EQ(Extension::schema::cachedAttr(c.type, id), nullptr) << id;
  }
  // Id 2 is declared, as InfoKey's filename, but it is a constructor parameter of a value type and
  // has no cached descriptor.
  EXPECT_EQ(Extension::schema::cachedAttr(Extension::schema::kInfoKeyType, 2),
            nullptr);
}

}  // namespace
