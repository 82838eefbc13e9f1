// The framework's registry (type objects, attribute descriptors, type
// nodes), the introspection reactor's record, directories and entity
// reference texts, including the module's typed reads of references.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Declarations.h"
#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/KivType.h"
#include "Kiv/Reference.h"
#include "Kiv/Text.h"

namespace {

using Kiv::KivAttr;
using Kiv::KivType;
using Kiv::Name;
using Kiv::Ptr;
using Kiv::String8;
using Flags = KivType::KivTypeFlags;

// A type object that dies with the test. Its attributes never refer to it,
// so nothing keeps it alive.
Ptr<KivType> localType(char const* name, KivType* base = nullptr) {
  return Kiv::make<KivType>(Name(name), nullptr, base, Flags());
}

// Runs f and gives the text of the E it throws. E is caught first, so another std::exception comes
// back with a prefix and a plain return gives "no exception". Both then fail the caller's
// comparison with a readable text. A thrown object not derived from std::exception passes through.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "no exception";
}

// ---- KivType and KivAttr

TEST(KivTypeScope, CreatesFindsAndDeletesByNameAndRefusesDuplicates) {
  auto t = localType("T");
  // type_Attr() is the attribute that stands for the type's scope. Attributes created through it
  // are owned by the type and found again by name.
  KivAttr& scope = *t->type_Attr();
  Ptr<KivAttr> a = scope.attrIs("a", Kiv::Builtin<bool>::_fwkType(), nullptr,
                                nullptr, KivAttr::AttrFlags(1, 2), 7);
  KivAttr const& constScope = scope;
  EXPECT_EQ(constScope.attr("a"), a.ptr());
  EXPECT_EQ(scope.attr("a"), a.ptr());
  EXPECT_EQ(a->owner(), t.ptr());
  EXPECT_EQ(a->id(), 7);
  EXPECT_EQ(a->flags(), KivAttr::AttrFlags(1, 2));
  EXPECT_FALSE(a->introspectionFlags().has_value());
  EXPECT_FALSE(a->isOrdered().has_value());
  EXPECT_EQ(scope.attr("b"), nullptr);

  // The name alone decides: a different value type and id do not make a second "a" acceptable.
  EXPECT_THROW(scope.attrIs("a", nullptr, nullptr, nullptr, {}, 8),
               Kiv::NameInUseException);
  scope.attrDel("a");
  EXPECT_EQ(constScope.attr("a"), nullptr);
  // One count is left, the one held by the local a, so the deletion removed the entry without
  // destroying an attribute still in use.
  EXPECT_EQ(a->references(), 1u) << "the scope released its count";
  scope.attrDel("a");  // nothing there: no-op
}

// A plain attribute offers the same calls as a type's scope but has no scope behind it. A lookup
// on it answers null, while creating a member is an error.
TEST(KivTypeScope, PlainAttributeHasNoMembers) {
  auto t = localType("T");
  Ptr<KivAttr> a =
      t->type_Attr()->attrIs("a", nullptr, nullptr, nullptr, {}, 1);
  EXPECT_EQ(a->attr("x"), nullptr);
  EXPECT_THROW(a->attrIs("x", nullptr, nullptr, nullptr, {}, 2),
               Kiv::InternalException);
}

// A type keeps its attributes in two places: the queue gives the declaration order, the scope
// finds them by name. Enqueuing also enters the scope when the name is free there, and leaves the
// scope's own entry alone when it is not.
TEST(KivTypeQueue, KeepsDeclarationOrderAndEntersTheScopeUnlessTaken) {
  auto t = localType("T");
  auto other = localType("U");
  Ptr<KivAttr> inScope =
      t->type_Attr()->attrIs("b", nullptr, nullptr, nullptr, {}, 2);
  Ptr<KivAttr> foreign =
      other->type_Attr()->attrIs("a", nullptr, nullptr, nullptr, {}, 1);
  // Made in the other type's scope because a second "b" in t's scope would throw. This gives two
  // attributes of one name, one in t's scope and one for t's queue.
  Ptr<KivAttr> sameName =
      other->type_Attr()->attrIs("b", nullptr, nullptr, nullptr, {}, 3);

  t->attributeQEnq(foreign);
  t->attributeQEnq(sameName);  // "b" is taken in t's scope
  ASSERT_EQ(t->attributeQCount(), 2u);
  EXPECT_EQ(t->attributeQ(0), foreign.ptr());
  EXPECT_EQ(t->attributeQ(1), sameName.ptr());
  // An index equal to the count answers null instead of throwing.
  EXPECT_EQ(t->attributeQ(2), nullptr);
  EXPECT_EQ(t->attributeQIdx("b"), 1u);
  EXPECT_FALSE(t->attributeQIdx("c").has_value());
  EXPECT_EQ(t->type_Attr()->attr("a"), foreign.ptr());
  // Queue and scope now disagree on "b": the queue holds sameName, while the scope keeps the
  // attribute it had first.
  EXPECT_EQ(t->type_Attr()->attr("b"), inScope.ptr());
  // The queue refuses by name too. inScope is the very attribute t's scope holds under "b", yet
  // sameName already took that name in the queue.
  EXPECT_THROW(t->attributeQEnq(inScope), Kiv::NameInUseException);
  EXPECT_THROW(t->attributeQEnq(nullptr), Kiv::InternalException);
}

TEST(KivAttr, CopyForTypeKeepsEverythingButTheOwner) {
  auto from = localType("From");
  auto to = localType("To");
  Ptr<KivAttr> key =
      from->type_Attr()->attrIs("k", nullptr, nullptr, nullptr, {}, 1);
  Ptr<KivAttr> a =
      from->type_Attr()->attrIs("c", Kiv::Builtin<bool>::_fwkType(), key.ptr(),
                                nullptr, KivAttr::AttrFlags(0x11, 0x22), 260);
  // Every property set from here on differs from what a fresh attribute has, so one that the copy
  // forgot would show below.
  a->keyTypeIs(Kiv::Builtin<unsigned int>::_fwkType());
  a->introspectionFlagsIs(KivAttr::KivAttrIntrospectionFlags{8});
  a->elementArgNameQEnq("x");
  a->elementArgTypeQEnq("U32");
  a->keyAttrNameIs("k");
  a->isOrderedIs(false);
  a->collectionKindIs(0x22);

  Ptr<KivAttr> c = a->copyForType(to);
  ASSERT_NE(c.ptr(), a.ptr());
  // The copy is entered in no scope or queue, so c holds its single count.
  EXPECT_EQ(c->references(), 1u);
  EXPECT_EQ(c->owner(), to.ptr());
  EXPECT_EQ(a->owner(), from.ptr());
  EXPECT_EQ(c->name(), "c");
  EXPECT_EQ(c->id(), 260);
  EXPECT_EQ(c->valueType(), Kiv::Builtin<bool>::_fwkType());
  EXPECT_EQ(c->keyType(), Kiv::Builtin<unsigned int>::_fwkType());
  EXPECT_EQ(c->flags(), KivAttr::AttrFlags(0x11, 0x22));
  EXPECT_EQ(c->introspectionFlags(), KivAttr::KivAttrIntrospectionFlags{8});
  // The key attribute is shared, not copied: the copy for To still points at the "k" made in
  // From's scope.
  EXPECT_EQ(c->keyAttr(), key.ptr());
  EXPECT_EQ(c->elementArgNameQ(), std::vector<Name>{"x"});
  EXPECT_EQ(c->elementArgTypeQ(), std::vector<Name>{"U32"});
  EXPECT_EQ(c->keyAttrName(), "k");
  // isOrdered() is optional, and an unset optional does not equal false. This therefore checks
  // that an explicit false was carried over, not merely that nothing says true.
  EXPECT_EQ(c->isOrdered(), false);
  EXPECT_EQ(c->collectionKind(), 0x22u);
  EXPECT_TRUE(c->isCollection());
  EXPECT_EQ(to->type_Attr()->attr("c"), nullptr) << "copying enters nothing";
}

TEST(KivType, FlagsAndEnumerationValueAttribute) {
  auto t = localType("E");
  EXPECT_EQ(t->typeFlags(), Flags());
  t->isValueIs(true);
  t->isEnumTypeIs(true);
  t->hasGenericIfSupportIs(true);
  // Each setter adds its own bit and keeps the bits set before it.
  EXPECT_EQ(t->typeFlags().value(),
            Flags::kValue | Flags::kEnumType | Flags::kGenericIfSupport);
  EXPECT_FALSE(t->isEntity());
  // Turning on the enumeration flag created this attribute in the type's scope. It stays out of
  // the declaration queue, so code walking the queue does not meet it.
  KivAttr* value = t->type_Attr()->attr(KivType::kEnumValueAttrName);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->valueType(), Kiv::Builtin<unsigned int>::_fwkType());
  EXPECT_EQ(t->attributeQCount(), 0u) << "the value attribute is not declared";
  t->isEnumTypeIs(true);  // again: the same attribute
  EXPECT_EQ(t->type_Attr()->attr(KivType::kEnumValueAttrName), value);
  // Creating the value attribute does not make it the type's valAttr; that has to be set
  // separately.
  EXPECT_EQ(t->valAttr(), nullptr);
  t->valAttrIs(value);
  EXPECT_EQ(t->valAttr(), value);
  // Unlike the single setters, typeFlagsIs replaces the whole set, so the enumeration bit goes
  // away as the entity bit arrives.
  t->typeFlagsIs(Flags(Flags::kEntity));
  EXPECT_TRUE(t->isEntity());
  EXPECT_FALSE(t->isEnumType());
}

// A type that brings no creation of its own refuses newEntity with a RangeException, and the
// message names the type so that the caller can tell which one was asked.
TEST(KivType, DefaultNewEntityRefusesNamingTheType) {
  auto t = localType("Plain");
  std::string const m = messageOf<Kiv::RangeException>(
      [&] { t->newEntity("x", Kiv::Dir::root()); });
  EXPECT_NE(m.find("Plain cannot create an entity from a name"),
            std::string::npos)
      << m;
}

TEST(TypeNode, RegistersOnceAndRefusesAnotherTypeUnderTheName) {
  // Type nodes are process-wide and hold their type uncounted, so this type
  // lives as long as the process.
  static KivType* const t = [] {
    auto* n = new KivType("Node", nullptr, nullptr, Flags());
    n->isNondestructingIs(true);
    return n;
  }();
  EXPECT_EQ(KivType::typeNode("Test::Registry::Node"), nullptr);
  // Until a node is registered the qualified name falls back to the plain name; typeNodeIs then
  // changes it to the node's name.
  EXPECT_EQ(t->qualifiedName(), "Node");
  KivType::typeNodeIs(t, "Test::Registry::Node");
  EXPECT_EQ(KivType::typeNode("Test::Registry::Node"), t);
  EXPECT_EQ(t->qualifiedName(), "Test::Registry::Node");
  KivType::typeNodeIs(t, "Test::Registry::Node");  // same pair: no-op
  // This type dies at the end of the test. Since the table holds types uncounted, it must be
  // refused and the first entry must stay as it was.
  auto other = localType("Other");
  EXPECT_THROW(KivType::typeNodeIs(other.ptr(), "Test::Registry::Node"),
               Kiv::NameInUseException);
  EXPECT_EQ(KivType::typeNode("Test::Registry::Node"), t);
}

TEST(FrameworkTypes, BuiltinsAreValueTypesUnderTheirNodeNames) {
  struct Case {
    // The accessor itself is stored, not its result, so that the loop can call it twice and see
    // that both calls give one object.
    KivType* (*fwkType)();
    char const* node;
    unsigned size;
  } const cases[] = {
      {&Kiv::Builtin<bool>::_fwkType, "bool", sizeof(bool)},
      {&Kiv::Builtin<unsigned int>::_fwkType, "U32", 4},
      {&Kiv::Builtin<unsigned long long>::_fwkType, "U64", 8},
      {&Kiv::Builtin<String8>::_fwkType, "Kiv::String8", sizeof(String8)},
      {&Name::_fwkType, "Kiv::Name", sizeof(Name)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.node);
    KivType* t = c.fwkType();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(c.fwkType(), t);
    EXPECT_EQ(KivType::typeNode(c.node), t);
    EXPECT_EQ(t->qualifiedName(), c.node);
    EXPECT_TRUE(t->isValue());
    EXPECT_TRUE(t->isNondestructing());
    EXPECT_EQ(t->size(), c.size);
  }
}

TEST(FrameworkTypes, EntityTypeDeclaresNameAndParent) {
  KivType* e = Kiv::Entity::_fwkType();
  EXPECT_EQ(KivType::typeNode("Kiv::Entity"), e);
  EXPECT_TRUE(e->isEntity());
  ASSERT_EQ(e->attributeQCount(), 2u);
  EXPECT_EQ(e->attributeQ(0)->name(), "name");
  EXPECT_EQ(e->attributeQ(0)->id(), Kiv::FwkAttr::name);
  EXPECT_EQ(e->attributeQ(0)->valueType(), Name::_fwkType());
  EXPECT_EQ(e->attributeQ(1)->name(), "parent");
  EXPECT_EQ(e->attributeQ(1)->id(), Kiv::FwkAttr::parent);
  // The parent of an entity is an entity, so this attribute's value type is the very type that
  // declares it.
  EXPECT_EQ(e->attributeQ(1)->valueType(), e);

  auto plain = Kiv::make<Kiv::Entity>("x");
  EXPECT_EQ(plain->fwkType(), e);
  // A class that does not override fwkType() has no type object to report and answers null,
  // whereas a plain Entity reports the Entity type.
  struct Untyped : Kiv::PtrInterface {};
  EXPECT_EQ(Kiv::make<Untyped>()->fwkType(), nullptr);
}

// ---- The reactor's record, on a reactor of the test's own

struct Declared {
  Ptr<Kiv::IntrospectionReactor> reactor =
      Kiv::make<Kiv::IntrospectionReactor>();
  Ptr<KivType> outer = localType("Outer");
  Ptr<KivType> inner = localType("Inner");

  // namespace N { Outer(a: bool) { Inner { v } x, c } }
  void declare() {
    // Scopes nest like a stack: handleNameSpace and handleType open one, handleScopeExit closes
    // the innermost. Each declaration lands in the scope open at that moment, so the order of
    // these calls is the shape of the record.
    auto& r = *reactor;
    r.handleNameSpace("N");
    r.handleType(outer, Kiv::Entity::_fwkType());
    // Set after handleType has opened the type and still found in the record, because a type's
    // properties only need to be in place by the time its scope closes.
    outer->sizeIs(24);
    outer->isEntityIs(true);
    outer->constructorArgNameQEnq("a");
    outer->constructorArgTypeQEnq("bool");
    r.handleType(inner, nullptr);
    // Must come before valAttrIs below, which looks up the value attribute that this call creates.
    inner->isEnumTypeIs(true);
    // Makes the attribute, puts it in the type's queue and records it in one call. It leaves no
    // attribute context open, so no context exit follows.
    r.defNoninstantiatingAttr(
        inner, "v", Kiv::Builtin<unsigned int>::_fwkType(), nullptr,
        KivAttr::AttrFlags(5, 6), KivAttr::KivAttrIntrospectionFlags{}, 0);
    inner->valAttrIs(inner->type_Attr()->attr(KivType::kEnumValueAttrName));
    // Closes Inner. Without it Outer would not be the innermost scope, and the attributes declared
    // for Outer next would be refused.
    r.handleScopeExit();
    r.defNoninstantiatingAttr(outer, "x", Kiv::Builtin<bool>::_fwkType(),
                              Name::_fwkType(), KivAttr::AttrFlags(1, 2),
                              KivAttr::KivAttrIntrospectionFlags{2}, 258);
    // The long way to declare an attribute: create it, fill it in, enqueue it, then hand it to the
    // reactor. Its key attribute is looked up in Outer's scope, so "x" has to be declared before
    // it.
    Ptr<KivAttr> c = outer->type_Attr()->attrIs(
        "c", Kiv::Entity::_fwkType(), outer->type_Attr()->attr("x"), nullptr,
        KivAttr::AttrFlags(3, 4), 259);
    c->keyTypeIs(Name::_fwkType());
    c->elementArgNameQEnq("name");
    c->elementArgTypeQEnq("Kiv::Name");
    c->keyAttrNameIs("name");
    c->isOrderedIs(true);
    c->collectionKindIs(0x22);
    // Enqueued by hand, since neither attrIs nor handleAttr is the call that does it; for "x"
    // defNoninstantiatingAttr took care of that.
    outer->attributeQEnq(c);
    // Opens an attribute context. It has to be closed with handleAttrContextExit before the type's
    // scope can be, because a scope exit inside a context is refused.
    r.handleAttr(c);
    r.handleAttrContextExit();
    r.handleScopeExit();
    r.handleScopeExit();
  }
};

TEST(IntrospectionReactor, RecordsTheTreeOfScopesAndTheTypesAsTheyClose) {
  Declared d;
  d.declare();
  auto const& r = *d.reactor;
  // Exits count as well: one namespace, two types, three attributes, one context exit and three
  // scope exits make 10.
  EXPECT_EQ(r.declarationCount(), 10u);
  EXPECT_EQ(r.openScopeCount(), 0u);
  using K = Kiv::IntrospectionNode::Kind;
  using V = Kiv::IntrospectionNode::Via;
  auto const& root = r.record();
  ASSERT_EQ(root.children.size(), 1u);
  auto const& ns = root.children[0];
  EXPECT_EQ(ns.kind, K::nameSpace);
  EXPECT_EQ(ns.qualifiedName, "N");
  ASSERT_EQ(ns.children.size(), 1u);
  auto const& outer = ns.children[0];
  EXPECT_EQ(outer.kind, K::type);
  EXPECT_EQ(outer.name, "Outer");
  // Built from the enclosing scopes in the record. Neither local type was registered under a type
  // node, so the prefix cannot come from there.
  EXPECT_EQ(outer.qualifiedName, "N::Outer");
  EXPECT_EQ(outer.base, "Kiv::Entity");
  EXPECT_EQ(outer.size, 24u);
  EXPECT_EQ(outer.typeFlags, Flags(Flags::kEntity));
  EXPECT_EQ(outer.ctorParams,
            (std::vector<Kiv::IntrospectionParam>{{"a", "bool"}}));
  ASSERT_EQ(outer.children.size(), 3u);

  auto const& inner = outer.children[0];
  EXPECT_EQ(inner.qualifiedName, "N::Outer::Inner");
  // A null base is recorded as an empty text.
  EXPECT_EQ(inner.base, "");
  EXPECT_EQ(inner.valAttr, "value");
  // Opening Inner while Outer was open also told the type object itself where it is nested.
  EXPECT_EQ(d.inner->scope(), d.outer.ptr());
  ASSERT_EQ(inner.children.size(), 1u);
  EXPECT_EQ(inner.children[0].valueType, "U32");
  // Flags given as zero are recorded as 0. That differs from "c" below, whose flags were never set
  // and whose record therefore has no value.
  EXPECT_EQ(inner.children[0].introspection, 0u);

  auto const& x = outer.children[1];
  EXPECT_EQ(x.kind, K::attr);
  // The record keeps which call declared the attribute: "x" came through defNoninstantiatingAttr,
  // "c" through handleAttr.
  EXPECT_EQ(x.via, V::def);
  EXPECT_EQ(x.name, "x");
  EXPECT_EQ(x.id, 258);
  EXPECT_EQ(x.valueType, "bool");
  EXPECT_EQ(x.keyType, "Kiv::Name");
  EXPECT_EQ(x.flags, KivAttr::AttrFlags(1, 2));
  EXPECT_EQ(x.introspection, 2u);
  EXPECT_EQ(d.outer->attributeQ(0)->name(), "x");

  auto const& c = outer.children[2];
  EXPECT_EQ(c.via, V::handleAttr);
  EXPECT_EQ(c.valueType, "Kiv::Entity");
  EXPECT_EQ(c.keyType, "Kiv::Name");
  // Two separate properties: keyAttr names the attribute object that "c" was created with, while
  // keyAttrName is the text set on it. Here they differ on purpose, "x" against "name", so that
  // mixing them up would show.
  EXPECT_EQ(c.keyAttr, "x");
  EXPECT_EQ(c.keyAttrName, "name");
  EXPECT_EQ(c.elementParams,
            (std::vector<Kiv::IntrospectionParam>{{"name", "Kiv::Name"}}));
  EXPECT_EQ(c.ordered, true);
  EXPECT_EQ(c.collectionKind, 0x22u);
  EXPECT_FALSE(c.introspection.has_value());

  std::string const text = r.recordText().stdString();
  // The text indents two spaces for each level, so Outer stands two deep under N and its
  // attributes four deep.
  EXPECT_NE(text.find("namespace N\n  type N::Outer base=Kiv::Entity"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    attr c 259 Kiv::Entity"), std::string::npos) << text;
}

TEST(IntrospectionReactor, NotReadyTakesNothing) {
  Declared d;
  d.reactor->readyIs(false);
  EXPECT_FALSE(d.reactor->isReady());
  // A refused call must open no scope. Otherwise the full declaration further down would start
  // inside a leftover N.
  EXPECT_THROW(d.reactor->handleNameSpace("N"), Kiv::InternalException);
  EXPECT_THROW(d.reactor->handleType(d.outer, nullptr), Kiv::InternalException);
  EXPECT_EQ(d.reactor->declarationCount(), 0u);
  EXPECT_TRUE(d.reactor->record().children.empty());
  d.reactor->readyIs(true);
  // The same reactor and types now declare as if nothing had happened: the count is 10, as in a
  // run without refusals.
  d.declare();
  EXPECT_EQ(d.reactor->declarationCount(), 10u);
}

TEST(IntrospectionReactor, OutOfPlaceDeclarationsAreRefusedAndNotCounted) {
  struct Case {
    char const* what;
    // Brings a fresh reactor into the state in which bad is out of place. Everything it calls is
    // accepted, so the exception can be pinned on bad.
    void (*setUp)(Declared&);
    void (*bad)(Declared&);
  } const cases[] = {
      {"scope exit with no scope", [](Declared&) {},
       [](Declared& d) { d.reactor->handleScopeExit(); }},
      {"context exit with no context",
       [](Declared& d) { d.reactor->handleType(d.outer, nullptr); },
       [](Declared& d) { d.reactor->handleAttrContextExit(); }},
      {"attribute of another type",
       [](Declared& d) { d.reactor->handleType(d.outer, nullptr); },
       [](Declared& d) {
         // Outer is the open type, and an attribute for Inner may not be slipped into it.
         d.reactor->defNoninstantiatingAttr(d.inner, "a", nullptr, nullptr, {},
                                            {}, 1);
       }},
      {"attribute in a namespace",
       [](Declared& d) { d.reactor->handleNameSpace("N"); },
       [](Declared& d) {
         // Creating the attribute works, as Outer's scope is empty. It is handleAttr that refuses,
         // because the innermost scope is a namespace and not a type.
         d.reactor->handleAttr(d.outer->type_Attr()->attrIs(
             "a", nullptr, nullptr, nullptr, {}, 1));
       }},
      {"type inside an attribute context",
       [](Declared& d) {
         d.reactor->handleType(d.outer, nullptr);
         Ptr<KivAttr> a = d.outer->type_Attr()->attrIs("a", nullptr, nullptr,
                                                       nullptr, {}, 1);
         // The context is left open deliberately, which is the state the next call must be refused
         // in.
         d.reactor->handleAttr(a);
       },
       [](Declared& d) { d.reactor->handleType(d.inner, nullptr); }},
      {"scope exit inside an attribute context",
       [](Declared& d) {
         d.reactor->handleType(d.outer, nullptr);
         Ptr<KivAttr> a = d.outer->type_Attr()->attrIs("a", nullptr, nullptr,
                                                       nullptr, {}, 1);
         d.reactor->handleAttr(a);
       },
       [](Declared& d) { d.reactor->handleScopeExit(); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Declared d;
    c.setUp(d);
    // Taken after setUp, whose own declarations do count; only the refused call must leave the
    // number unchanged.
    auto const before = d.reactor->declarationCount();
    EXPECT_THROW(c.bad(d), Kiv::InternalException);
    EXPECT_EQ(d.reactor->declarationCount(), before);
  }
}

TEST(IntrospectionReactor, GlobalIsOneNondestructingReactor) {
  auto g = Kiv::IntrospectionReactor::global();
  EXPECT_EQ(g, Kiv::IntrospectionReactor::global());
  EXPECT_TRUE(g->isNondestructing());
}

// ---- Directories

TEST(Dir, HoldsEntitiesByNameAsTheirParent) {
  auto dir = Kiv::make<Kiv::Dir>("d");
  auto a = Kiv::make<Kiv::Entity>("a");
  dir->entityIs(a);
  dir->entityIs(a);  // again: no-op
  EXPECT_EQ(dir->entityCount(), 1u);
  EXPECT_EQ(dir->entity("a"), a);
  EXPECT_EQ(a->parent(), dir.ptr());
  EXPECT_EQ(dir->entity("b"), nullptr);

  // Same name but another entity, so this is a conflict and not the no-op seen above.
  EXPECT_THROW(dir->entityIs(Kiv::make<Kiv::Entity>("a")),
               Kiv::NameInUseException);
  auto other = Kiv::make<Kiv::Dir>("o");
  // The name is free in this directory. The refusal comes from the entity already having a parent:
  // it can be in one directory at a time.
  EXPECT_THROW(other->entityIs(a), Kiv::RangeException) << "a has a parent";
  EXPECT_THROW(dir->entityIs(nullptr), Kiv::RangeException);

  Ptr<Kiv::Entity> back = dir->entityDel("a");
  EXPECT_EQ(back, a);
  // Releases the count that entityDel handed back, so that the last check of this test can expect
  // a single one.
  back = nullptr;
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(dir->entityDel("a"), nullptr);

  dir->entityIs(a);
  // Drops the last count on the directory. Children point to their parent without a count, so the
  // directory does die here and must clear their parent pointers, or they would be left dangling.
  dir = nullptr;
  EXPECT_EQ(a->parent(), nullptr) << "a dying directory lets go of its entries";
  EXPECT_EQ(a->references(), 1u);
}

// ---- Reference texts over directories

// Puts entities in the root directory for one test and takes them out again.
class RootEntries {
 public:
  void put(Ptr<Kiv::Entity> const& e) {
    // Entered before the name is noted: if the root refuses the entity, the destructor does not
    // remove somebody else's entry of that name.
    Kiv::Dir::root()->entityIs(e);
    names_.push_back(e->name());
  }
  ~RootEntries() {
    // The root directory is shared by the whole process. An entry left behind would make the next
    // test that puts the same name fail with NameInUseException.
    for (auto const& n : names_) Kiv::Dir::root()->entityDel(n);
  }

 private:
  std::vector<Name> names_;
};

Ptr<Kiv::Entity> readRef(String8 const& s) {
  return Kiv::strepToValue<Ptr<Kiv::Entity>>(s);
}

String8 writeRef(Kiv::Entity const* e) {
  return Kiv::valueToStrepOfRawPtr(e, typeid(Kiv::Entity));
}

TEST(ReferenceText, DirectoryPathsWriteAndReadBack) {
  RootEntries root;
  auto top = Kiv::make<Kiv::Dir>("top");
  // Holds each character that could upset a path. Inside the quotes the quote and the backslash
  // are escaped with a backslash, while the slash stands as it is, so this one name is not split
  // into two steps.
  auto odd = Kiv::make<Kiv::Dir>("it's a/b\\c");
  auto leaf = Kiv::make<Kiv::Entity>("leaf");
  root.put(top);
  top->entityIs(odd);
  odd->entityIs(leaf);

  struct Case {
    Kiv::Entity const* e;
    char const* text;
  } const cases[] = {
      {Kiv::Dir::root(), "/"},
      {top.ptr(), "/'top'"},
      {odd.ptr(), "/'top'/'it\\'s a/b\\\\c'"},
      {leaf.ptr(), "/'top'/'it\\'s a/b\\\\c'/'leaf'"},
      {nullptr, "null"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(writeRef(c.e), c.text);
    EXPECT_EQ(readRef(c.text).ptr(), c.e);
  }
  // The path is built through the parents. Once the leaf has none, it no longer leads to the root,
  // and no path can be written.
  odd->entityDel("leaf");
  EXPECT_EQ(writeRef(leaf.ptr()), "null") << "not under the root";
  // A type object is itself an entity but sits in no directory, so it too is written as null.
  EXPECT_EQ(writeRef(Kiv::Entity::_fwkType()), "null");
}

TEST(ReferenceText, WellFormedTextsNamingNothingReadAsNull) {
  RootEntries root;
  auto top = Kiv::make<Kiv::Dir>("top");
  root.put(top);
  root.put(Kiv::make<Kiv::Entity>("plain"));
  // Each text is well formed, and parsing goes on after a step finds nothing: later steps are
  // still checked for syntax. Where no such collection exists, the key text is not interpreted, so
  // [anything] is acceptable there.
  for (char const* text :
       {"/'nosuch'", "/'top'/'nosuch'", "/'nosuch'/'deeper'",
        "/'plain'/'child'", "/'top'/coll[3]", "/'nosuch'/coll['k']/'x'",
        "/'plain'/coll[anything]", "/nosuch[x]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readRef(text), nullptr);
  }
}

TEST(ReferenceText, MalformedTextsRaiseWithTheColumn) {
  struct Case {
    char const* text;
    char const* message;
  } const cases[] = {
      {"", "expected '/' or null at column 0"},
      {"top", "expected '/' or null at column 0"},
      {"'top'", "expected '/' or null at column 0"},
      {"/'top'/", "expected a quoted name or a collection at column 7"},
      {"/'top'/7[1]", "expected a quoted name or a collection at column 7"},
      {"/'top", "unterminated string starting at column 1"},
      {"/coll", "expected '[' at column 5"},
      {"/coll[", "empty key at column 6"},
      {"/coll[]", "empty key at column 6"},
      {"/coll[3", "expected ']' at column 7"},
      {"/coll['3]", "unterminated key at column 6"},
      {"/coll['3\\']", "unterminated key at column 6"},
      {"/coll['3'", "expected ']' at column 9"},
  };
  // Columns count from 0, and an error at the end of the text reports its length. For example
  // "/'top'/" has 7 characters and misses its next step at column 7, while an unterminated string
  // is reported where its quote opens, column 1 in "/'top".
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const s(c.text);
    String8::IteratorConst it(s, 0);
    String8::IteratorConst const end(s, s.size());
    std::string const m = messageOf<Kiv::RangeException>(
        [&] { Kiv::sequenceToValueOfPtr(it, end, nullptr); });
    EXPECT_NE(m.find(c.message), std::string::npos) << m;
  }
}

TEST(ReferenceText, ReaderStopsAfterTheReferenceAndNeverBeyondEnd) {
  RootEntries root;
  auto a = Kiv::make<Kiv::Entity>("a");
  root.put(a);
  String8 const s("/'a' rest");
  String8::IteratorConst it(s, 0);
  // The reference "/'a'" fills columns 0 to 3, so the end is put at 4, right behind it, and that
  // is where the iterator must stop.
  String8::IteratorConst const end(s, 4);
  EXPECT_EQ(Kiv::sequenceToValueOfPtr(it, end, nullptr), a);
  EXPECT_EQ(it.position(), 4u);
  // An end inside the reference cuts it: the reader sees only "/'a".
  String8::IteratorConst it2(s, 0);
  String8::IteratorConst const cut(s, 3);
  EXPECT_THROW(Kiv::sequenceToValueOfPtr(it2, cut, nullptr),
               Kiv::RangeException);
  // The final slash promises another step. The text has 5 characters, so the missing step is
  // reported at column 5.
  std::string const m =
      messageOf<Kiv::RangeException>([&] { readRef("/'a'/"); });
  EXPECT_NE(m.find("column 5"), std::string::npos) << m;
  // The reader takes "null" and stops at column 4. It is strepToValue, which wants the whole text
  // used up, that objects to the rest.
  std::string const junk =
      messageOf<Kiv::RangeException>([&] { readRef("nullx"); });
  EXPECT_EQ(junk, "junk at column 4 deserializing nullx");
}

// Every cut and every one-byte change of valid texts either reads or raises
// the reader's RangeException with a column inside what it was given; the
// reader never passes that end (ASan builds check the reads). A read names
// only entities that exist, reads the same again from the text it consumed,
// and nothing stays counted or changed in the directories, whatever the
// outcome.
TEST(ReferenceText, CutAndMutatedTextsReadOrRaiseCleanly) {
  RootEntries root;
  auto top = Kiv::make<Kiv::Dir>("top");
  root.put(top);
  auto x = Kiv::make<Kiv::Entity>("x");
  top->entityIs(x);
  Kiv::Dir* const slash = Kiv::Dir::root();
  std::vector<std::string> const texts = {
      "/'top'",         "/'top'/'x'", "/'it\\'s'/coll['k\\'ey']/'x'",
      "/c[k]/d['a/1']", "null",       "/"};
  // Mostly characters that mean something in a reference, so that changes hit the syntax, plus a
  // few ordinary ones that give other names and keys.
  std::string const alphabet = "/'[]\\an0 ";
  // Counted once the entities are in place; every reading has to come back to these numbers.
  Kiv::U32 const topRefs = top->references(), xRefs = x->references();
  auto const rootCount = slash->entityCount();
  // A fixed start value makes each run try the same changes, so a failure can be repeated.
  unsigned seed = 12345;
  int reads = 0, raises = 0;
  auto readAll = [&](std::string const& t, std::size_t cut) {
    SCOPED_TRACE(testing::Message() << t << " cut at " << cut);
    String8 const s(t);
    String8::IteratorConst it(s, 0);
    // The string keeps its full text and just the end iterator moves, so the reader has to respect
    // the end it was given and not the string's own.
    String8::IteratorConst const end(s, static_cast<Kiv::U32>(cut));
    Ptr<Kiv::Entity> got;
    std::string error;
    try {
      got = Kiv::sequenceToValueOfPtr(it, end, nullptr);
    } catch (Kiv::RangeException const& e) {
      error = e.what();
    } catch (Kiv::Exception const& e) {
      ADD_FAILURE() << "not a range error: " << e.what();
      return;
    }
    // Holds after an exception as well as after a successful read.
    EXPECT_LE(it.position(), cut);
    if (!error.empty()) {
      ++raises;
      auto const at = error.find("at column ");
      ASSERT_NE(at, std::string::npos) << error;
      // The number starts 10 characters on, the length of "at column ". The column may equal the
      // cut, which means that something was missing at the very end.
      EXPECT_LE(std::stoul(error.substr(at + 10)), cut) << error;
    } else {
      ++reads;
      Kiv::Entity const* const e = got.ptr();
      EXPECT_TRUE(e == nullptr || e == slash || e == top.ptr() || e == x.ptr())
          << writeRef(e).c_str();
      // What it consumed is a whole reference by itself.
      String8 const consumed(t.substr(0, it.position()));
      // Also covers references that name nothing: the consumed part then reads as null again.
      EXPECT_EQ(readRef(consumed), got);
    }
    // Gives up this reading's own count before the counts are compared.
    got = nullptr;
    EXPECT_EQ(top->references(), topRefs);
    EXPECT_EQ(x->references(), xRefs);
    EXPECT_EQ(slash->entityCount(), rootCount);
    EXPECT_EQ(top->entity("x"), x);
  };
  for (auto const& t : texts) {
    // Includes cut 0, the empty text, and the full length, so "/'top'" is read at 7 lengths.
    for (std::size_t cut = 0; cut <= t.size(); ++cut) readAll(t, cut);
    for (int n = 0; n < 200; ++n) {
      std::string m = t;
      seed = seed * 1103515245u + 12345u;
      // The higher bits are used because the low bits of such a generator repeat after few steps.
      // The new character may equal the old one, in which case the valid text is simply read
      // again.
      m[(seed >> 8) % m.size()] = alphabet[(seed >> 20) % alphabet.size()];
      readAll(m, m.size());
    }
  }
  // Guards the test itself: if nearly all texts went one way, the checks of the other outcome
  // would hardly have run.
  EXPECT_GT(reads, 100);
  EXPECT_GT(raises, 100);
}

// ---- References to the module's entities

// /'status'/info['a.swix/3']/rpm['x.rpm'], also in installedRpm, and
// /'config'/installation[7].
struct Model {
  // Declared first and so destroyed last: the entries leave the root directory after the model's
  // own pointers are gone.
  RootEntries root;
  Ptr<Extension::Status> status = Kiv::make<Extension::Status>("status");
  Ptr<Extension::Config> config = Kiv::make<Extension::Config>("config");
  Ptr<Extension::Info> info;
  Ptr<Extension::Rpm> rpm;
  Ptr<Extension::InstallationConfig> installation;

  Model() {
    // The key's text form joins its two parts with a slash, so this entity is reached as
    // info['a.swix/3'].
    info = status->infoIs(Extension::InfoKey("a.swix", 3));
    rpm = info->rpmIs("x.rpm");
    // The same entity under a second collection. It can be read through either one, but its
    // written path goes through rpm.
    info->installedRpmIs(rpm);
    installation = config->installationIs("a.swix", 7);
    root.put(status);
    root.put(config);
  }
};

TEST(EntityReference, EveryModelEntityWritesAPathThatReadsBack) {
  Model m;
  struct Case {
    Kiv::Entity const* e;
    char const* text;
  } const cases[] = {
      {m.status.ptr(), "/'status'"},
      {m.config.ptr(), "/'config'"},
      {m.info.ptr(), "/'status'/info['a.swix/3']"},
      {m.rpm.ptr(), "/'status'/info['a.swix/3']/rpm['x.rpm']"},
      {m.installation.ptr(), "/'config'/installation[7]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(writeRef(c.e), c.text);
    EXPECT_EQ(readRef(c.text).ptr(), c.e);
  }
  EXPECT_EQ(readRef("/'status'/info['a.swix/3']/installedRpm['x.rpm']").ptr(),
            m.rpm.ptr());
  // A key that reads well but is not present gives null, and so does a collection the entity does
  // not have.
  EXPECT_EQ(readRef("/'status'/info['a.swix/4']/rpm['x.rpm']"), nullptr);
  EXPECT_EQ(readRef("/'config'/installation[8]"), nullptr);
  EXPECT_EQ(readRef("/'config'/nosuch[7]"), nullptr);
}

TEST(EntityReference, EntitiesNoTextReachesWriteNull) {
  Model m;
  // The returned pointer keeps the removed entity alive, so there is still something to write a
  // reference for.
  Ptr<Extension::InstallationConfig> gone = m.config->installationDel(7);
  EXPECT_EQ(writeRef(gone.ptr()), "null");
  // A key whose text form does not read back cannot name its entity.
  auto odd = m.status->infoIs(Extension::InfoKey("it's", 1));
  EXPECT_EQ(writeRef(odd.ptr()), "null");
  // Made directly and put into no collection, so no path leads to it.
  auto loose = Kiv::make<Extension::Rpm>("loose.rpm");
  EXPECT_EQ(writeRef(loose.ptr()), "null");
}

TEST(EntityReference, KeyTextThatDoesNotReadRaisesAtTheKey) {
  Model m;
  // Here the collection exists, so its key must be readable. The text up to and including '['
  // takes columns 0 to 22, which puts x7 at column 23.
  std::string const msg = messageOf<Kiv::RangeException>(
      [&] { readRef("/'config'/installation[x7]"); });
  EXPECT_NE(msg.find("key x7 at column 23"), std::string::npos) << msg;
}

template <class T>
Ptr<T> parse(char const* text) {
  return Kiv::strepToValue<Ptr<T>>(String8(text));
}

// Parses `text` as each of the five reference types: the type of `e` gives
// e with one more count, the others report through cannotConvert.
void checkTyped(char const* text, Kiv::Entity* e) {
  auto const before = e->references();
  // The null pointers passed in below carry nothing but their type, from which T is deduced.
  auto check = [&]<class T>(T*) {
    SCOPED_TRACE(typeid(T).name());
    // The entity's real type decides what to expect: success where it is a T, the conversion error
    // otherwise.
    if (dynamic_cast<T*>(e)) {
      Ptr<T> p = parse<T>(text);
      EXPECT_EQ(p.ptr(), e);
      EXPECT_EQ(e->references(), before + 1);
      return;
    }
    std::string const m =
        messageOf<Kiv::RangeException>([&] { parse<T>(text); });
    int status = 0;
    // The demangled name is allocated with malloc, so it has to be released with std::free and not
    // with delete.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status),
        std::free);
    // The reference spans the whole text, so its end column is the text's length: 9 for
    // "/'status'". The message is compared whole, with the type's readable name at its end.
    std::string const want =
        "cannot convert the entity reference ending at column " +
        std::to_string(std::string(text).size()) + " to " + name.get();
    EXPECT_EQ(m, want);
    // The entity had been found before the conversion failed, and the count taken for it must have
    // been given back.
    EXPECT_EQ(e->references(), before);
  };
  check(static_cast<Extension::InstallationConfig*>(nullptr));
  check(static_cast<Extension::Config*>(nullptr));
  check(static_cast<Extension::Rpm*>(nullptr));
  check(static_cast<Extension::Info*>(nullptr));
  check(static_cast<Extension::Status*>(nullptr));
  EXPECT_EQ(e->references(), before);
}

TEST(EntityReference, TypedParseReturnsTheRightTypeAndReportsTheOthers) {
  Model m;
  checkTyped("/'status'", m.status.ptr());
  checkTyped("/'config'", m.config.ptr());
  checkTyped("/'status'/info['a.swix/3']", m.info.ptr());
  checkTyped("/'status'/info['a.swix/3']/rpm['x.rpm']", m.rpm.ptr());
  checkTyped("/'config'/installation[7]", m.installation.ptr());
}

// Null belongs to no particular type, so there is nothing to convert and each of the five types
// accepts it.
TEST(EntityReference, TypedParseOfTextNamingNothingIsNullForEveryType) {
  Model m;
  for (char const* text : {"null", "/'nosuch'", "/'status'/info['b/1']",
                           "/'status'/info['a.swix/3']/rpm['y.rpm']"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse<Extension::InstallationConfig>(text), nullptr);
    EXPECT_EQ(parse<Extension::Config>(text), nullptr);
    EXPECT_EQ(parse<Extension::Rpm>(text), nullptr);
    EXPECT_EQ(parse<Extension::Info>(text), nullptr);
    EXPECT_EQ(parse<Extension::Status>(text), nullptr);
  }
}

TEST(EntityReference, TrailingTextIsJunkAndLeavesNoCount) {
  Model m;
  auto const before = m.rpm->references();
  // The reference itself is 39 characters long, so the extra x stands at column 39.
  String8 const text("/'status'/info['a.swix/3']/rpm['x.rpm']x");
  try {
    parse<Extension::Rpm>(text.c_str());
    ADD_FAILURE() << "no exception";
  } catch (Kiv::RangeException const& e) {
    // Checked through message() and ids() rather than what(), which is why this test catches the
    // exception itself instead of using messageOf.
    EXPECT_EQ(e.message(),
              "junk at column 39 deserializing "
              "/'status'/info['a.swix/3']/rpm['x.rpm']x");
    EXPECT_TRUE(e.ids().empty());
  }
  EXPECT_EQ(m.rpm->references(), before);
  // The same for a text that names nothing and for the wrong type.
  EXPECT_THROW(parse<Extension::Rpm>("/'nosuch' "), Kiv::RangeException);
  // The text is now wrong in two ways, junk at the end and another type. The exception type is the
  // same for both, and neither may leave a count on the rpm.
  EXPECT_THROW(parse<Extension::Info>(text.c_str()), Kiv::RangeException);
  EXPECT_EQ(m.rpm->references(), before);
}

TEST(EntityReference, SequenceParseAdvancesPastTheReference) {
  Model m;
  String8 const s("/'config'/installation[7] and more");
  String8::IteratorConst it(s, 0);
  String8::IteratorConst const end(s, s.size());
  // The null pointer picks the type to read. Unlike strepToValue, this call leaves the text behind
  // the reference to the caller instead of calling it junk.
  Ptr<Extension::InstallationConfig> p = Kiv::sequenceToValue(
      it, end, static_cast<Ptr<Extension::InstallationConfig>*>(nullptr));
  EXPECT_EQ(p, m.installation);
  // The closing bracket is at column 24, so the iterator rests on the space after it.
  EXPECT_EQ(it.position(), 25u);
}

}  // namespace
