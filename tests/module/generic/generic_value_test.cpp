// Value generic interfaces: the built-in values, InfoKey and the four
// enumerations; comparisons, hash, list constructors, text, short names in
// errors.
#include "tests/support/generic_support.h"

namespace {

using namespace generic_test;

// Comparisons 256 to 261 of a > b: a with b, b with a, a with itself.
void expectComparisons(Ptr<GenericIf> const& a, Ptr<GenericIf> const& b) {
  // The expectations hold when a is strictly greater than b. The columns are the result for (a,
  // b), (b, a) and (a, a): kGreaterEqual gives true, false, true, so a row that ignored equality
  // would fail in the last column.
  struct Case {
    int op;
    bool greater, less, same;
  } const cases[] = {
      {Op::kEqual, false, false, true},
      {Op::kNotEqual, true, true, false},
      {Op::kGreater, true, false, false},
      {Op::kLess, false, true, false},
      {Op::kGreaterEqual, true, false, true},
      {Op::kLessEqual, false, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(val<bool>(op(a, 0, c.op, b)), c.greater);
    EXPECT_EQ(val<bool>(op(b, 0, c.op, a)), c.less);
    EXPECT_EQ(val<bool>(op(a, 0, c.op, a)), c.same);
  }
  // A comparison called without its operand is an error, not a false result; the message names the
  // missing operand.
  expectRaise<GenericIf::TypeException>(
      [&] { op(a, 0, Op::kEqual); },
      "type mismatch or missing value: kivOpArg");
}

struct BuiltinCase {
  char const* label;
  Kiv::KivType* type;
  Ptr<GenericIf> value;    // greater than `smaller`, not the default
  Ptr<GenericIf> smaller;  // the default value
  char const* text;
  char const* defaultText;
};

// googletest finds PrintTo by argument-dependent lookup and uses it when it reports a parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(BuiltinCase const& c, std::ostream* os) { *os << c.label; }

class Builtins : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(Builtins, TextTypeListAndComparisons) {
  BuiltinCase const& c = GetParam();
  // The expected error text is built from the type's own name, not from the label, which only
  // names the test.
  std::string const shortName = c.type->name().stdString();
  EXPECT_EQ(c.value->type(), c.type);
  EXPECT_EQ(text(c.value), c.text);
  // Parsing the printed form must give the same printed form, so the text column holds the quotes
  // for strings, as in 'b'.
  EXPECT_EQ(text(c.type->genericIf(Kiv::String8(c.text), false)), c.text);
  // The cast selects the overload that takes a pointer to a raw value; a null pointer there stands
  // for the default value.
  EXPECT_EQ(text(c.type->genericIf(static_cast<void const*>(nullptr), false)),
            c.defaultText);
  // The requested type must differ from the type under test, so bool is used for all cases but
  // bool itself, which asks for unsigned int.
  Kiv::KivType* other = c.type == Kiv::Builtin<bool>::_fwkType()
                            ? Kiv::Builtin<unsigned int>::_fwkType()
                            : Kiv::Builtin<bool>::_fwkType();
  // The message names the type the value has, not the type that was asked for.
  expectRaise<GenericIf::TypeException>(
      [&] { c.value->voidPtrIs(other); },
      "type mismatch or missing value: " + shortName);

  // List constructors: nothing gives the default, one element its value.
  EXPECT_EQ(text(c.type->genericIf(list({}).ptr(), false)), c.defaultText);
  EXPECT_EQ(text(c.type->genericIf(list({c.value}).ptr(), false)), c.text);
  // The surplus element is refused although it has the right type; it is not silently dropped.
  expectRaise<GenericIf::UnknownArgException>(
      [&] {
        c.type->genericIf(list({c.value, c.value}).ptr(), false);
      },
      "unexpected extra argument to " + shortName);

  // The smaller value is also the default, so one pair of values serves the comparisons and both
  // kIsDefault checks.
  expectComparisons(c.value, c.smaller);
  EXPECT_FALSE(val<bool>(op(c.value, 0, Op::kIsDefault)));
  EXPECT_TRUE(val<bool>(op(c.smaller, 0, Op::kIsDefault)));
  expectRaise<GenericIf::UnknownAttrException>(
      [&] { op(c.value, 5, Op::kRead); }, "unknown attribute 5");

  // The last argument asks for a const interface. A clone of it must stay const and keep its text.
  Ptr<GenericIf const> const ro = c.type->genericIf(Kiv::String8(c.text), true);
  EXPECT_TRUE(ro->clone()->isConst());
  EXPECT_EQ(text(ro->clone()), c.text);
}

// The U64 value is 2 to the power 40, whose low 32 bits are all zero. Cut to 32 bits it would
// equal the default 0, so both the text and the comparisons would show the loss.
BuiltinCase const kBuiltins[] = {
    {"bool", Kiv::Builtin<bool>::_fwkType(), gi(true), gi(false), "true",
     "false"},
    {"U32", Kiv::Builtin<unsigned int>::_fwkType(), u32(7), u32(0), "7", "0"},
    {"U64", Kiv::Builtin<unsigned long long>::_fwkType(), gi(Kiv::U64{1} << 40),
     gi(Kiv::U64{0}), "1099511627776", "0"},
    {"String8", Kiv::Builtin<Kiv::String8>::_fwkType(), gi("b"), gi(""), "'b'",
     "''"},
    {"Name", Kiv::Name::_fwkType(), name("n"), gi(Kiv::Name()), "'n'", "''"},
};

// The label becomes the last part of the test name, so labels must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Generic, Builtins, ::testing::ValuesIn(kBuiltins),
                         [](auto const& p) { return p.param.label; });

TEST(GenericList, TextAndType) {
  Ptr<GenericIf> l = list({u32(1), gi("a"), nullptr});
  EXPECT_EQ(text(l), "[1, 'a', null]");
  EXPECT_EQ(l->type(), GenericIf::List::_fwkType());
  // The null element counts as an element: it is kept in place and not skipped.
  EXPECT_EQ(GenericIf::List_::elementsOf(l.ptr()).size(), 3u);
  expectRaise<GenericIf::TypeException>(
      [&] { l->voidPtrIs(Kiv::Builtin<bool>::_fwkType()); },
      "type mismatch or missing value: Kiv::GenericIf::List_");
}

// ---- InfoKey

struct Key : ::testing::Test {
  InfoKey const k{"a.swix", 3};
  // A fixture is built anew for each test, so a test may change g or ro without affecting the next
  // one.
  Ptr<GenericIf> g = gi(k);
  Ptr<GenericIf> ro = gi(k, true);
};

TEST_F(Key, AttributesTextAndHash) {
  // The tests below address attributes by these numbers: 2 for filename, 3 for generation, 4 for
  // hash.
  EXPECT_EQ(g->attributeId("filename"), 2);
  EXPECT_EQ(g->attributeId("generation"), 3);
  EXPECT_EQ(g->attributeId("hash"), 4);
  expectRaise<GenericIf::UnknownAttrException>([&] { g->attributeId("x"); },
                                               "unknown attribute x");
  for (auto const& h : {g, ro}) {
    EXPECT_EQ(text(op(h, 2, Op::kRead)), "'a.swix'");
    EXPECT_EQ(val<Kiv::U32>(op(h, 3, Op::kRead)), 3u);
    // The hash is read like a call: it needs an argument list, here an empty one, while filename
    // and generation are read without one.
    EXPECT_EQ(val<Kiv::U32>(op(h, 4, Op::kRead, list({}))), k.hash());
    // The constness of the key passes on to the attribute value read from it.
    EXPECT_EQ(op(h, 2, Op::kRead)->isConst(), h->isConst());
  }
  EXPECT_EQ(text(g), "'a.swix/3'");
  // The addresses are compared, not the contents: voidPtrIs must lead to the value held inside the
  // interface and not to a copy.
  EXPECT_EQ(g->voidPtrIs(InfoKey::_fwkType()),
            &dynamic_cast<Extension::InfoKey::GenericIf_&>(*g).value());
}

TEST_F(Key, Errors) {
  expectRaise<GenericIf::UnknownArgException>(
      [&] { op(g, 4, Op::kRead, list({u32(1)})); },
      "unexpected extra argument to hash");
  // Leaving the argument list out differs from passing an empty one. It fails as a missing list,
  // before any count of arguments matters.
  expectRaise<GenericIf::TypeException>(
      [&] { op(g, 4, Op::kRead); },
      "type mismatch or missing value: Kiv::GenericIf::List_");
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, 4, Op::kCount, list({})); },
      "operation 1 is not supported on attribute hash");
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, 3, Op::kCount); },
      "operation 1 is not supported on attribute generation");
  // Even a writable key refuses to have a single attribute written; the failure is an unsupported
  // operation, not a const error.
  expectRaise<GenericIf::OpNotSupportedException>(
      [&] { op(g, 2, Op::kWrite, nullptr, gi("b")); },
      "operation 128 is not supported on attribute filename");
  expectRaise<GenericIf::BadIndexAttrException>(
      [&] { op(g, 2, Op::kRead, u32(0)); }, "attribute filename takes no key");
  expectRaise<GenericIf::BadIndexAttrException>(
      [&] { op(g, 3, Op::kRead, u32(0)); },
      "attribute generation takes no key");
  // The const check comes before the attribute lookup: id 0, the known ids 2 to 4 and the unknown
  // 99 all give the same const error for a write.
  for (AttributeId id : {0, 2, 3, 4, 99})
    expectRaise<GenericIf::ConstException>(
        [&] { op(ro, id, Op::kWrite, nullptr, gi("b")); },
        "attempting to modify a const instance");
  expectRaise<GenericIf::TypeException>(
      [&] { g->voidPtrIs(Kiv::Builtin<unsigned int>::_fwkType()); },
      "type mismatch or missing value: InfoKey");
  // Id 0 serves for comparisons and kIsDefault on the whole value, but reading it is reported as
  // an unknown attribute.
  expectRaise<GenericIf::UnknownAttrException>([&] { op(g, 0, Op::kRead); },
                                               "unknown attribute 0");
}

TEST_F(Key, ComparisonsWorkOnConstInterfaces) {
  // File name first, then generation.
  expectComparisons(ro, gi(InfoKey("a.swix", 2)));
  // The file name decides first: "b" with generation 0 is greater than "a.swix" with generation 3.
  expectComparisons(gi(InfoKey("b", 0)), ro);
  EXPECT_TRUE(val<bool>(op(ro, 0, Op::kLess, gi(InfoKey("a.swix", 4)))));
  EXPECT_FALSE(val<bool>(op(ro, 0, Op::kIsDefault)));
  EXPECT_TRUE(val<bool>(op(gi(InfoKey()), 0, Op::kIsDefault)));
  // The result takes its constness from the left operand, here ro, although g is writable.
  EXPECT_TRUE(op(ro, 0, Op::kEqual, g)->isConst());
  // A wrong operand is named by its own type, U32, and not by the type that was expected.
  expectRaise<GenericIf::TypeException>([&] { op(ro, 0, Op::kEqual, u32(3)); },
                                        "type mismatch or missing value: U32");
}

TEST_F(Key, ListConstructorAndTypeObject) {
  Kiv::KivType* t = InfoKey::_fwkType();
  // The const flag is passed as true, yet a key built from a list comes out writable. Parsing text
  // further down does honour the flag.
  Ptr<GenericIf> made = t->genericIf(list({gi("x"), u32(9)}).ptr(), true);
  EXPECT_EQ(text(made), "'x/9'");
  EXPECT_FALSE(made->isConst());
  EXPECT_EQ(text(t->genericIf(list({}).ptr(), false)), "'/0'");
  // An empty list gives the default key, but a partly filled one does not fall back to defaults. A
  // null element counts as a missing argument, and the message names the first field that lacks a
  // value.
  struct Case {
    Ptr<GenericIf> args;
    char const* message;
  } const typeErrors[] = {
      {list({gi("x")}), "type mismatch or missing value: generation"},
      {list({nullptr, u32(1)}), "type mismatch or missing value: filename"},
      {gi("x"), "type mismatch or missing value: Kiv::GenericIf::List_"},
      {nullptr, "type mismatch or missing value: Kiv::GenericIf::List_"},
  };
  for (auto const& c : typeErrors)
    expectRaise<GenericIf::TypeException>(
        [&] {
          // Calling the list constructor directly lets a plain string and a null pointer reach it
          // in place of a list.
          Extension::InfoKey::GenericIf_::genericIfListConstructor(c.args);
        },
        c.message);
  expectRaise<GenericIf::UnknownArgException>(
      [&] {
        t->genericIf(list({gi("x"), u32(1), u32(2)}).ptr(), false);
      },
      "unexpected extra argument to InfoKey");

  EXPECT_EQ(text(t->genericIf(static_cast<void const*>(nullptr), false)),
            "'/0'");
  Ptr<GenericIf> parsed = t->genericIf(Kiv::String8("'a.swix/3'"), true);
  EXPECT_TRUE(val<bool>(op(parsed, 0, Op::kEqual, g)));
  EXPECT_TRUE(parsed->isConst());
  // The whole text must be used up: a valid key followed by more characters is refused rather than
  // cut short.
  EXPECT_THROW(t->genericIf(Kiv::String8("'a.swix/3' x"), false),
               Kiv::RangeException);
}

TEST_F(Key, ValIsIgnoresConstAndClonesCopy) {
  auto& key = dynamic_cast<Extension::InfoKey::GenericIf_&>(*ro);
  Ptr<GenericIf const> const copy = Ptr<GenericIf const>(ro)->clone();
  // valIs replaces the value even on a const interface; the const flag stops writes made through
  // op. The copy was cloned before this step, so it must keep the old text.
  key.valIs(InfoKey("z", 1));
  EXPECT_EQ(text(ro), "'z/1'");
  EXPECT_EQ(text(copy), "'a.swix/3'");
  EXPECT_TRUE(copy->isConst());
}

// ---- Enumerations

struct EnumCase {
  char const* label;
  Kiv::KivType* type;
  // The type reads a 32-bit value through a void pointer, so the value is stored as U32 rather
  // than as the enumeration.
  Kiv::U32 value;
  char const* enumerator;  // the name of `value`
  char const* first;       // the name of 0
};

void PrintTo(EnumCase const& c, std::ostream* os) { *os << c.label; }

class Enums : public ::testing::TestWithParam<EnumCase> {};

TEST_P(Enums, ValueAttributeShortNamesAndText) {
  EnumCase const& c = GetParam();
  std::string const shortName = c.label;
  Ptr<GenericIf> g =
      c.type->genericIf(static_cast<void const*>(&c.value), true);
  EXPECT_EQ(g->type(), c.type);
  EXPECT_EQ(text(g), std::string("'") + c.enumerator + "'");
  EXPECT_EQ(*static_cast<Kiv::U32 const*>(g->voidPtrIs(c.type)), c.value);
  EXPECT_EQ(g->attributeId("value"), 1);
  // The enumerator names are values and not attributes, so looking one up fails.
  expectRaise<GenericIf::UnknownAttrException>(
      [&] { g->attributeId(c.enumerator); },
      std::string("unknown attribute ") + c.enumerator);

  // `value` gives a writable copy, whatever the operation.
  for (int id : {Op::kRead, Op::kWrite}) {
    // The interface is const, yet kWrite raises no const error here, unlike on InfoKey: the caller
    // gets a separate object and cannot reach the original through it.
    Ptr<GenericIf> copy = op(g, 1, id);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, g);
    EXPECT_FALSE(copy->isConst());
    EXPECT_EQ(text(copy), text(g));
  }
  // Here the message carries the name of the enumeration, not the number 2 that was asked for.
  expectRaise<GenericIf::UnknownAttrException>(
      [&] { op(g, 2, Op::kRead); }, "unknown attribute " + shortName);
  expectRaise<GenericIf::TypeException>(
      [&] { g->voidPtrIs(Kiv::Builtin<unsigned int>::_fwkType()); },
      "type mismatch or missing value: " + shortName);

  EXPECT_EQ(text(c.type->genericIf(static_cast<void const*>(nullptr), false)),
            std::string("'") + c.first + "'");
  EXPECT_EQ(text(c.type->genericIf(Kiv::String8(text(g)), false)), text(g));
  EXPECT_THROW(c.type->genericIf(Kiv::String8("'nope'"), false),
               Kiv::RangeException);
  // Unlike the copy from the value attribute, a clone stays const.
  EXPECT_TRUE(Ptr<GenericIf const>(g)->clone()->isConst());
}

// The chosen enumerators are all different from the one with value 0, so a fallback to the default
// would show up in the text.
EnumCase const kEnums[] = {
    {"Presence", Info::_fwkType_Presence(), Info::present, "present", "absent"},
    {"Status", Info::_fwkType_Status(), Info::installed, "installed",
     "notInstalled"},
    {"Format", Info::_fwkType_Format(), Info::formatSwix, "formatSwix",
     "formatRpm"},
    {"InitializationStatus", Status::_fwkType_InitializationStatus(),
     Status::completed, "completed", "notInitialized"},
};

INSTANTIATE_TEST_SUITE_P(Generic, Enums, ::testing::ValuesIn(kEnums),
                         [](auto const& p) { return p.param.label; });

TEST(GenericEnum, ValIsIgnoresConst) {
  Ptr<GenericIf> g = gi(Info::formatRpm, true);
  // As with InfoKey, valIs changes the held value although the interface was made const.
  dynamic_cast<Info::Format_GenericIf_&>(*g).valIs(Info::formatSwix);
  EXPECT_EQ(val<Info::Format>(g), Info::formatSwix);
}

}  // namespace
