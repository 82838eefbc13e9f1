// Text forms and conversions of the model's value types: the four
// enumerations and InfoKey.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace {

using Extension::Info;
using Extension::InfoKey;
using Extension::Status;
using Kiv::String8;
using Kiv::U32;
using It = String8::IteratorConst;

// Message of the RangeException that `f` raises; "no exception" otherwise.
template <class F>
std::string rangeMessage(F f, Kiv::Exception::IdBitArray* ids = nullptr) {
  // Only a RangeException is turned into text; an exception of another type leaves the helper and
  // fails the calling test. A callable that raises nothing yields "no exception", which matches
  // none of the expected messages.
  try {
    f();
  } catch (Kiv::RangeException const& e) {
    // The caller's set is written only when the exception arrives. Tests that expect an empty set
    // therefore start with kRange set, so that a set left untouched cannot pass for an empty one.
    if (ids) *ids = e.ids();
    return e.message().stdString();
  }
  return "no exception";
}

// ---- Enumerations. The expected names are written out here rather than
// taken from the schema tables, so a wrong table shows up.

template <class E>
struct EnumCase;

// The names must be given in numeric order from 0, because the tests use a name's index as the
// enumerator's value. The macro pastes the enumeration's name onto Instance to reach both
// overloads, one taking a number and one a string. The prefix is the message expected for a bad
// number, and the short name the one expected for a bad name.
#define ENUM_CASE(E, Owner, pre, shortN, ...)                                \
  template <>                                                                \
  struct EnumCase<Owner::E> {                                                \
    static std::vector<std::string> names() { return {__VA_ARGS__}; }        \
    static constexpr char const* prefix = pre;                               \
    static constexpr char const* shortName = shortN;                         \
    static Owner::E fromNumber(unsigned n) { return Owner::E##Instance(n); } \
    static Owner::E fromName(String8 const& s) {                             \
      return Owner::E##Instance(s);                                          \
    }                                                                        \
  };
ENUM_CASE(Presence, Info, "Info::Presence", "Presence", "absent", "present")
ENUM_CASE(Status, Info, "Info::Status", "Status", "notInstalled", "installed",
          "forceInstalled")
ENUM_CASE(Format, Info, "Info::Format", "Format", "formatRpm", "formatSwix")
ENUM_CASE(InitializationStatus, Status, "Status::InitializationStatus",
          "InitializationStatus", "notInitialized", "inProgress", "completed",
          "failed")
#undef ENUM_CASE

template <class E>
class EnumText : public ::testing::Test {};
using Enums = ::testing::Types<Info::Presence, Info::Status, Info::Format,
                               Status::InitializationStatus>;
TYPED_TEST_SUITE(EnumText, Enums);

// Runs once for each type in Enums. Names, quoted text and numbers are checked against each other
// in both directions, so an entry out of place shows up under the name in the trace.
TYPED_TEST(EnumText, EveryEnumeratorConvertsBothWays) {
  using E = TypeParam;
  using C = EnumCase<E>;
  auto const names = C::names();
  for (U32 n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    // The index doubles as the value: for Format, index 1 becomes formatSwix and must print as
    // "formatSwix".
    E const v = static_cast<E>(n);
    std::string const quoted = "'" + names[n] + "'";
    EXPECT_EQ(Extension::stringValue(v).view(), names[n]);
    std::ostringstream os;
    os << v;
    EXPECT_EQ(os.str(), names[n]);
    // The bare name and the text form differ by the single quotes: stringValue and the stream give
    // present, valueToStrep gives 'present'.
    EXPECT_EQ(Extension::valueToStrep(v).view(), quoted);
    EXPECT_EQ(C::fromNumber(n), v);
    EXPECT_EQ(C::fromName(String8(names[n])), v);
    EXPECT_EQ(Kiv::strepToValue<E>(String8(quoted)), v);
    EXPECT_EQ(Kiv::strepToValue<E>(Extension::valueToStrep(v)), v);
  }
}

TYPED_TEST(EnumText, NumbersOutsideTheListNameThePrefix) {
  using C = EnumCase<TypeParam>;
  unsigned const count = static_cast<unsigned>(C::names().size());
  // The count is the first number past the list, for example 2 for Presence and 4 for
  // InitializationStatus. The two largest values have the top bit set and would be negative as
  // signed numbers, so they also catch a range check made on a signed value.
  for (unsigned n : {count, count + 1, 255u, 0x80000000u, UINT_MAX}) {
    SCOPED_TRACE(n);
    Kiv::Exception::IdBitArray ids;
    EXPECT_EQ(rangeMessage([&] { C::fromNumber(n); }, &ids), C::prefix);
    EXPECT_TRUE(ids.test(Kiv::Exception::kRange));
  }
}

TYPED_TEST(EnumText, OnlyTheExactNameIsAccepted) {
  using C = EnumCase<TypeParam>;
  for (std::string const& name : C::names()) {
    std::string upper = name;
    // The arithmetic works because each listed name starts with a lower case letter: "absent"
    // becomes "Absent".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Wrong case, a blank on either side, a missing or extra letter, the empty string and the
    // quoted form must all fail. Quotes belong to the text form that strepToValue reads, not to
    // lookup by name.
    for (std::string const& bad :
         {upper, name + " ", " " + name, name.substr(0, name.size() - 1),
          name + "x", std::string(), "'" + name + "'"}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(rangeMessage([&] { C::fromName(String8(bad)); }), C::shortName);
    }
  }
}

TYPED_TEST(EnumText, ValuesOutsideTheListPrintSignedAndDoNotParse) {
  using E = TypeParam;
  using C = EnumCase<E>;
  std::string const prefix = C::prefix;
  // The longest list has four names, so 7 lies outside all of them. A stored value is not range
  // checked when printed: it comes out as the prefix and a signed number, so 0xFFFFFFFF shows as
  // -1.
  E const seven = static_cast<E>(7u);
  E const minusOne = static_cast<E>(0xFFFFFFFFu);
  EXPECT_EQ(Extension::stringValue(seven).view(), prefix + "(7)");
  EXPECT_EQ(Extension::stringValue(minusOne).view(), prefix + "(-1)");
  EXPECT_EQ(Extension::valueToStrep(seven).view(), "'" + prefix + "(7)'");
  std::ostringstream os;
  os << minusOne;
  EXPECT_EQ(os.str(), prefix + "(-1)");
  // Printing such a value and parsing it back is not a round trip. The quoted token is read as a
  // string, but "Info::Format(7)" is no enumerator name, so the lookup by name fails with the
  // short name.
  EXPECT_EQ(rangeMessage(
                [&] { Kiv::strepToValue<E>(Extension::valueToStrep(seven)); }),
            C::shortName);
}

TYPED_TEST(EnumText, ParseErrorsKeepTheirSourceAndPosition) {
  using E = TypeParam;
  using C = EnumCase<E>;
  std::string const first = "'" + C::names()[0] + "'";

  // Text after the token.
  Kiv::Exception::IdBitArray ids(Kiv::Exception::kRange);
  // For Presence the text is 'absent'x. The token with its quotes takes columns 0 to 7, so the
  // junk is reported at column 8.
  String8 const junk(first + "x");
  EXPECT_EQ(rangeMessage([&] { Kiv::strepToValue<E>(junk); }, &ids),
            "junk at column " + std::to_string(first.size()) +
                " deserializing " + junk.stdString());
  EXPECT_TRUE(ids.empty());

  // The string reader's own error passes through unchanged.
  EXPECT_EQ(
      rangeMessage([&] { Kiv::strepToValue<E>(String8("'" + C::names()[0])); }),
      "unterminated string starting at column 0");

  // A token that is no name fails after the reader has consumed it.
  String8 const bogus("'bogus' more");
  // The iterator is advanced in place by sequenceToValue, which lets the test see how much was
  // consumed even though the call throws. The null pointer argument only selects the overload for
  // the enumeration.
  It it(bogus, 0);
  It const end(bogus, bogus.size());
  EXPECT_EQ(rangeMessage([&] {
              Extension::sequenceToValue(it, end, static_cast<E*>(nullptr));
            }),
            C::shortName);
  // 'bogus' with its quotes is seven characters long, so the position is that of the blank after
  // it.
  EXPECT_EQ(it.position(), 7u);

  // Tokens in a row, the second unquoted.
  String8 const two(first + " " + C::names().back());
  It at(two, 0);
  It const twoEnd(two, two.size());
  EXPECT_EQ(Extension::sequenceToValue(at, twoEnd, static_cast<E*>(nullptr)),
            static_cast<E>(0u));
  // The first read stops right behind the closing quote, and the test itself steps over the blank.
  // For Presence the text is 'absent' present: the first token ends at 8, the second starts at 9
  // and runs to the end at 16.
  ++at;
  EXPECT_EQ(Extension::sequenceToValue(at, twoEnd, static_cast<E*>(nullptr)),
            static_cast<E>(C::names().size() - 1));
  EXPECT_EQ(at.position(), two.size());
}

// Literal spot checks that do not go through EnumCase, so a mistake in the macro or its arguments
// cannot hide a wrong result here.
TEST(EnumText, NamedCases) {
  EXPECT_EQ(Extension::stringValue(Info::Format(1)), "formatSwix");
  EXPECT_EQ(Extension::stringValue(Info::Format(2)), "Info::Format(2)");
  EXPECT_EQ(Extension::stringValue(static_cast<Status::InitializationStatus>(
                static_cast<U32>(-1))),
            "Status::InitializationStatus(-1)");
  String8 const present = Extension::valueToStrep(Info::present);
  EXPECT_EQ(present, "'present'");
  // Seven letters and two quotes.
  EXPECT_EQ(present.size(), 9u);
  EXPECT_EQ(Extension::valueToStrep(Info::Format(7)), "'Info::Format(7)'");
  EXPECT_EQ(Info::StatusInstance(2u), Info::forceInstalled);
  EXPECT_EQ(rangeMessage([] { Info::StatusInstance(3u); }), "Info::Status");
  EXPECT_EQ(
      rangeMessage([] { Status::InitializationStatusInstance(4294967295u); }),
      "Status::InitializationStatus");
  EXPECT_EQ(Info::FormatInstance(String8("formatRpm")), Info::formatRpm);
  for (char const* bad : {"FormatRpm", "formatRpm ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(rangeMessage([&] { Info::FormatInstance(String8(bad)); }),
              "Format");
  }
  EXPECT_EQ(rangeMessage([] {
              Kiv::strepToValue<Info::Format>(String8("'Info::Format(7)'"));
            }),
            "Format");
  EXPECT_EQ(Kiv::strepToValue<Status::InitializationStatus>(String8("'failed'"),
                                                            nullptr),
            Status::failed);
}

// ---- InfoKey

enum class Order { less, equal, greater };

struct OrderCase {
  InfoKey a;
  InfoKey b;
  Order order;
};

TEST(InfoKey, ComparesNameFirstThenGenerationAsANumber) {
  // Under "a", generation 2 comes before 10, which a comparison as text would reverse. The name
  // decides first, so "a" with 10 still precedes "b" with 1, and a longer name follows its own
  // prefix. 0xFFFFFFFF ranks above 0, which holds only for an unsigned comparison.
  OrderCase const cases[] = {
      {{"a", 2}, {"a", 10}, Order::less},
      {{"a", 10}, {"b", 1}, Order::less},
      {{"a", 3}, {"a", 3}, Order::equal},
      {{"", 0}, {"a", 0}, Order::less},
      {{"ab", 0}, {"a", 5}, Order::greater},
      {{"a", 0xFFFFFFFFu}, {"a", 0}, Order::greater},
      {{"b", 0}, {"a", 0xFFFFFFFFu}, Order::greater},
      {{}, {"", 0}, Order::equal},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.a << " vs " << c.b << " " << static_cast<int>(c.order));
    // Exactly one of the three flags is true, and the expected result of all six operators is
    // derived from them.
    bool const lt = c.order == Order::less;
    bool const eq = c.order == Order::equal;
    bool const gt = c.order == Order::greater;
    EXPECT_EQ(c.a == c.b, eq);
    EXPECT_EQ(c.a != c.b, !eq);
    EXPECT_EQ(c.a < c.b, lt);
    EXPECT_EQ(c.a <= c.b, lt || eq);
    EXPECT_EQ(c.a > c.b, gt);
    EXPECT_EQ(c.a >= c.b, gt || eq);
    // The mirrored comparison agrees.
    EXPECT_EQ(c.b < c.a, gt);
    EXPECT_EQ(c.b > c.a, lt);
  }
}

TEST(InfoKey, DefaultKeyIsEmptyNameAndGenerationZero) {
  InfoKey const k;
  EXPECT_TRUE(k.filename().empty());
  EXPECT_EQ(k.generation(), 0u);
  EXPECT_EQ(Extension::valueToStrep(k), "'/0'");
  EXPECT_EQ(Kiv::strepToValue<InfoKey>(String8("'/0'")), k);
}

TEST(InfoKey, HashMixesNameHashAndGenerationModulo2To32) {
  for (U32 g : {0u, 1u, 3u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(g);
    String8 const name("a.swix");
    unsigned long long const s = name.hash();
    // The sum is formed in 64 bits and cut to 32 at the end, so the expected value does not rely
    // on wraparound. With g = 1 it is 1 ^ (s + 0x9e3779b9 + 64 + 0). With g = 0x80000000 the left
    // shift leaves nothing in the low 32 bits and the right shift adds 0x20000000.
    unsigned long long const sum =
        s + 0x9e3779b9ull +
        ((static_cast<unsigned long long>(g) << 6) & 0xFFFFFFFFull) + (g >> 2);
    U32 const expected = g ^ static_cast<U32>(sum & 0xFFFFFFFFull);
    EXPECT_EQ(InfoKey(name, g).hash(), expected);
  }
  // Equal keys over separate string data hash alike.
  std::string const a = "ext.swix";
  EXPECT_EQ(InfoKey(String8(a), 9).hash(), InfoKey(String8(a), 9).hash());
  // The two sums differ by 64 (576 + 2 against 640 + 2), while 9 ^ 10 is only 3, so these two
  // hashes differ whatever the name hashes to.
  EXPECT_NE(InfoKey("ext.swix", 9).hash(), InfoKey("ext.swix", 10).hash());
}

TEST(InfoKey, CopiesShareTheFileName) {
  InfoKey const k(String8("shared.swix"), 1);
  InfoKey const copy = k;
  // Comparing the data pointers shows that the copy uses the same character buffer; equal contents
  // alone would not.
  EXPECT_EQ(copy.filename().data(), k.filename().data());
  EXPECT_EQ(copy, k);
}

struct TextCase {
  InfoKey key;
  std::string text;
  bool readsBack;
};

TEST(InfoKey, TextFormIsQuotedAndUnescaped) {
  // Quotes and backslashes inside a name are written as they are. They still read back because the
  // name ends at the first '/', not at a quote: in '''/2' the name is the two quotes after the
  // opening one. In 'a/b/1' the name ends after a, and b is neither a digit nor the closing quote.
  TextCase const cases[] = {
      {{"a.swix", 3}, "'a.swix/3'", true},
      {{"x", 0}, "'x/0'", true},
      {{"", 7}, "'/7'", true},
      {{"it's", 1}, "'it's/1'", true},
      {{"''", 2}, "'''/2'", true},
      {{"back\\slash", 4294967295u}, "'back\\slash/4294967295'", true},
      {{"a/b", 1}, "'a/b/1'", false},  // the name ends at the first '/'
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const text = Extension::valueToStrep(c.key);
    EXPECT_EQ(text.view(), c.text);
    std::ostringstream os;
    os << c.key;
    EXPECT_EQ("'" + os.str() + "'", c.text);
    if (c.readsBack) {
      EXPECT_EQ(Kiv::strepToValue<InfoKey>(text), c.key);
    } else {
      EXPECT_EQ(rangeMessage([&] { Kiv::strepToValue<InfoKey>(text); }),
                "premature end of Extension::InfoKey type");
    }
  }
  EXPECT_EQ(Extension::valueToStrep(InfoKey("x", 0)).size(), 5u);
  EXPECT_EQ(Extension::valueToStrep(InfoKey("", 7)).size(), 4u);
}

TEST(InfoKey, StreamOutputUsesTheStreamsIntegerFormatting) {
  std::ostringstream os;
  // The hex setting of the stream reaches the generation, so 255 prints as ff.
  os << std::hex << InfoKey("a", 255);
  EXPECT_EQ(os.str(), "a/ff");
  // The text form does not depend on any caller's stream.
  EXPECT_EQ(Extension::valueToStrep(InfoKey("a", 255)), "'a/255'");
}

struct BadKeyCase {
  std::string text;
  U32 stop;
};

TEST(InfoKey, MalformedTextIsAPrematureEnd) {
  // The second value is where the iterator must stand after the failure. In 'x/12a' the digits end
  // at 5, where a is found instead of the quote. A leading blank is not skipped, so reading stops
  // at 0. In '' the second quote counts as part of a name that never meets a '/', so the whole
  // text is used up.
  BadKeyCase const cases[] = {
      {"", 0},      {" 'x/0'", 0}, {"x/0'", 0},   {"'", 1},
      {"'x", 2},    {"'x/0", 4},   {"'x/", 3},    {"'x/12a'", 5},
      {"'x/-'", 3}, {"''", 2},     {"'x/0\"", 4},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const text(c.text);
    It it(text, 0);
    It const end(text, text.size());
    Kiv::Exception::IdBitArray ids(Kiv::Exception::kRange);
    EXPECT_EQ(rangeMessage(
                  [&] {
                    Extension::sequenceToValue(it, end,
                                               static_cast<InfoKey*>(nullptr));
                  },
                  &ids),
              "premature end of Extension::InfoKey type");
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(it.position(), c.stop);
  }
}

TEST(InfoKey, GenerationTextFollowsTheDecimalReader) {
  // No digits: generation 0, and the closing quote still ends the key.
  EXPECT_EQ(Kiv::strepToValue<InfoKey>(String8("'a/'")), InfoKey("a", 0));
  EXPECT_EQ(Kiv::strepToValue<InfoKey>(String8("'a/007'")), InfoKey("a", 7));
  // The reader's value is taken modulo 2^32.
  EXPECT_EQ(Kiv::strepToValue<InfoKey>(String8("'a/-1'")),
            InfoKey("a", 0xFFFFFFFFu));
  // 4294967296 is 2^32, so it wraps to 0 and raises no error.
  EXPECT_EQ(Kiv::strepToValue<InfoKey>(String8("'a/4294967296'")),
            InfoKey("a", 0));
}

TEST(InfoKey, WholeTextParseReportsJunkAndReadsKeysInARow) {
  Kiv::Exception::IdBitArray ids(Kiv::Exception::kRange);
  EXPECT_EQ(
      rangeMessage([] { Kiv::strepToValue<InfoKey>(String8("'x/0'y")); }, &ids),
      "junk at column 5 deserializing 'x/0'y");
  EXPECT_TRUE(ids.empty());

  String8 const two("'a/1''b/2'");
  It it(two, 0);
  It const end(two, two.size());
  EXPECT_EQ(Extension::sequenceToValue(it, end, static_cast<InfoKey*>(nullptr)),
            InfoKey("a", 1));
  // The first key takes characters 0 to 4, which leaves the iterator on the opening quote of the
  // second. No separator is needed between keys.
  EXPECT_EQ(it.position(), 5u);
  EXPECT_EQ(Extension::sequenceToValue(it, end, static_cast<InfoKey*>(nullptr)),
            InfoKey("b", 2));
  EXPECT_EQ(it.position(), two.size());
}

TEST(InfoKey, TruncatedTextNeverReadsPastTheEnd) {
  String8 const text("'a.swix/123'");
  // The text has 12 characters, and k runs from 0 to 11, so even the longest prefix lacks the
  // closing quote. The full text stays in memory behind the end iterator, so a reader that ignored
  // the end would succeed or move beyond k.
  for (U32 k = 0; k < text.size(); ++k) {
    SCOPED_TRACE(k);
    It it(text, 0);
    It const end(text, k);
    EXPECT_EQ(rangeMessage([&] {
                Extension::sequenceToValue(it, end,
                                           static_cast<InfoKey*>(nullptr));
              }),
              "premature end of Extension::InfoKey type");
    EXPECT_LE(it.position(), k);
  }
}

TEST(InfoKey, RandomKeysReadBack) {
  std::mt19937 rng(7);
  // The alphabet leaves out '/', since a name holding one does not read back. It does contain
  // quotes, backslash, blank and digits, the characters most likely to confuse a reader. Lengths
  // start at 0, so empty names occur too.
  std::string const alphabet = "ab.-_ '\\\"0123456789";
  std::uniform_int_distribution<int> len(0, 16);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // Without arguments the distribution covers the whole range of U32, from 0 to 4294967295.
  std::uniform_int_distribution<U32> gen;
  for (int round = 0; round < 1000; ++round) {
    std::string name(static_cast<std::size_t>(len(rng)), ' ');
    for (char& c : name) c = alphabet[pick(rng)];
    InfoKey const k(String8(name), gen(rng));
    ASSERT_EQ(Kiv::strepToValue<InfoKey>(Extension::valueToStrep(k)), k)
        << name;
  }
}

}  // namespace
