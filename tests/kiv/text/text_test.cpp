// Framework text conversion: format, value text forms, readers, dectol.
#include "Kiv/Text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Kiv/BitReverse.h"
#include "Kiv/Exception.h"
#include "Kiv/String.h"

namespace {

using Kiv::Name;
using Kiv::String8;
using It = String8::IteratorConst;

// Building through a string_view carries the length along, so a NUL inside the text survives;
// going through c_str() would cut the string there.
String8 bytes(std::string const& s) { return String8(std::string_view(s)); }

// Reads one string token from `text` with the end at `endPos`.
String8 readString(String8 const& text, Kiv::U32 endPos, Kiv::U32* stop) {
  // `stop` is written on success and on failure alike, so callers can also check where a failed
  // read left the iterator. The bare rethrow keeps the exception's type for their RangeException
  // handlers.
  It it(text, 0);
  It const end(text, endPos);
  try {
    // The null pointer carries no object; its type alone selects which kind of value is read.
    String8 v = Kiv::sequenceToValue(it, end, static_cast<String8*>(nullptr));
    *stop = it.position();
    return v;
  } catch (...) {
    *stop = it.position();
    throw;
  }
}

TEST(Format, FormatsLikePrintfAtAnyLength) {
  EXPECT_EQ(Kiv::format("%d|%s|%lld|%u", -3, "x", -9000000000LL, 7u).view(),
            "-3|x|-9000000000|7");
  EXPECT_EQ(Kiv::format("%s", ""), "");
  EXPECT_EQ(Kiv::format("100%%"), "100%");
  // 5000 characters plus the two angle brackets give 5002, so output cut to a smaller fixed buffer
  // would show up in the size.
  std::string const big(5000, 'q');
  String8 const s = Kiv::format("<%s>", big.c_str());
  EXPECT_EQ(s.size(), 5002u);
  EXPECT_EQ(s.view(), "<" + big + ">");
}

TEST(ValueToStrep, ScalarsAreUnquotedDecimalOrWords) {
  EXPECT_EQ(Kiv::valueToStrep(true), "true");
  EXPECT_EQ(Kiv::valueToStrep(false), "false");
  // INT_MIN has no positive counterpart in int, so a conversion that negates first and then prints
  // digits would overflow here.
  EXPECT_EQ(Kiv::valueToStrep(INT_MIN), "-2147483648");
  EXPECT_EQ(Kiv::valueToStrep(Kiv::U32{4294967295u}), "4294967295");
  EXPECT_EQ(Kiv::valueToStrep(std::numeric_limits<Kiv::U64>::max()),
            "18446744073709551615");
  EXPECT_EQ(Kiv::valueToStrep(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(Kiv::valueToStrep(0ULL), "0");
  // A literal is a string, not a pointer turned into a bool.
  EXPECT_EQ(Kiv::valueToStrep("x"), "'x'");
}

struct StrepCase {
  std::string value;
  std::string text;
};

TEST(ValueToStrep, StringsAreQuotedWithQuoteAndBackslashEscaped) {
  // Only the quote and the backslash gain a backslash; tab, newline and NUL pass through raw. The
  // two-character value \' becomes six characters: an outer quote, \\, \', and an outer quote. The
  // NUL row gives explicit lengths, 6 and 6 + 2 quotes = 8, because a plain literal would end at
  // the NUL.
  StrepCase const cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", R"('it\'s')"},
      {R"(a\b)", R"('a\\b')"},
      {R"(\')", R"('\\\'')"},
      {"'", R"('\'')"},
      {"a b\tc\n", "'a b\tc\n'"},
      {std::string("nul\0in", 6), std::string("'nul\0in'", 8)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Kiv::valueToStrep(bytes(c.value)).view(), c.text);
    EXPECT_EQ(Kiv::valueToStrep(Name(std::string_view(c.value))).view(),
              c.text);
    EXPECT_EQ(Kiv::strepToValue<String8>(bytes(c.text)).view(), c.value);
    EXPECT_EQ(Kiv::strepToValue<Name>(bytes(c.text)).view(), c.value);
  }
}

// `stop` is the index of the first character left unread, so a following read could continue from
// there.
struct ReadCase {
  std::string text;
  std::string value;
  Kiv::U32 stop;
};

TEST(StringReader, ReadsOneTokenAndStopsAfterIt) {
  // A closing quote ends the token even when another quote follows: 'a b''c' yields "a b" and
  // stops at 5, so doubling is no escape. A quote that isn't the first character is ordinary text,
  // as in a'b', which runs up to the tab at index 4.
  ReadCase const cases[] = {
      {"'abc' rest", "abc", 5},
      {"'a b''c'", "a b", 5},
      {R"('it\'s'x)", "it's", 7},
      {"''", "", 2},
      {"abc def", "abc", 3},  // unquoted: up to a blank
      {"abc", "abc", 3},
      {"a'b'\tc", "a'b'", 4},
      {"Info::Format(7)", "Info::Format(7)", 15},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const text = bytes(c.text);
    Kiv::U32 stop = 0;
    EXPECT_EQ(readString(text, text.size(), &stop).view(), c.value);
    EXPECT_EQ(stop, c.stop);
  }
}

struct BadCase {
  std::string text;
  std::string message;
  Kiv::U32 stop;
};

TEST(StringReader, MalformedTextRaisesRangeException) {
  // The column in the message and `stop` can differ: an unterminated string is reported at its
  // opening quote, column 0, while the iterator has run to the end, 4 for 'abc. Escape errors name
  // the position after the backslash, so 'a\x' gives 3. The raw literal \n is a backslash and an
  // n, and is rejected too. Leading blanks are not skipped.
  BadCase const cases[] = {
      {"", "no string to read at column 0", 0},
      {" abc", "no string to read at column 0", 0},
      {"'abc", "unterminated string starting at column 0", 4},
      {"'", "unterminated string starting at column 0", 1},
      {R"('abc\)", "backslash at end of string at column 5", 5},
      {R"('a\x')", "invalid escape in string at column 3", 3},
      {R"('a\n')", "invalid escape in string at column 3", 3},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const text = bytes(c.text);
    // 99 matches no expected stop, so a position that was never written fails the check.
    Kiv::U32 stop = 99;
    try {
      readString(text, text.size(), &stop);
      ADD_FAILURE() << "no exception";
    } catch (Kiv::RangeException const& e) {
      EXPECT_EQ(e.message().view(), c.message);
      EXPECT_TRUE(e.hasId(Kiv::Exception::kRange));
    }
    EXPECT_EQ(stop, c.stop);
  }
}

TEST(StringReader, NeverLooksAtOrBeyondTheEnd) {
  std::string const texts[] = {R"('ab\'c\\d' tail)", "'x'", "plain word",
                               R"('\\')"};
  for (auto const& full : texts) {
    String8 const text = bytes(full);
    // Both bounds count, so the empty prefix and the whole text are tried as well. For 'x' cut at
    // 2, the closing quote sits exactly at the end position, and the reader must report an
    // unterminated string rather than use it.
    for (Kiv::U32 k = 0; k <= text.size(); ++k) {
      SCOPED_TRACE(full + " cut at " + std::to_string(k));
      // A reader that honours the end behaves as on the cut text itself.
      String8 const cut = bytes(full.substr(0, k));
      Kiv::U32 stopFull = 0;
      Kiv::U32 stopCut = 0;
      // A read fills either its value or its error. Comparing both pairs therefore also catches
      // one read throwing where the other succeeds.
      std::string fromFull, fromCut, errFull, errCut;
      try {
        fromFull = readString(text, k, &stopFull).stdString();
      } catch (Kiv::RangeException const& e) {
        errFull = e.message().stdString();
      }
      try {
        fromCut = readString(cut, cut.size(), &stopCut).stdString();
      } catch (Kiv::RangeException const& e) {
        errCut = e.message().stdString();
      }
      EXPECT_LE(stopFull, k);
      EXPECT_EQ(stopFull, stopCut);
      EXPECT_EQ(fromFull, fromCut);
      EXPECT_EQ(errFull, errCut);
    }
  }
}

TEST(StringReader, AnEndBeyondTheTextIsBoundedByTheText) {
  String8 const text("'abc");
  Kiv::U32 stop = 0;
  // The iterator must halt at the text's own size, 4, although the end given lies 64 positions
  // further.
  EXPECT_THROW(readString(text, text.size() + 64, &stop), Kiv::RangeException);
  EXPECT_EQ(stop, 4u);
  String8 const word("abc");
  EXPECT_EQ(readString(word, word.size() + 64, &stop), "abc");
}

TEST(StringReader, RandomStringsReadBackAsThemselves) {
  // The fixed seed makes every run with the same standard library draw the same strings, so a
  // failure can be repeated.
  std::mt19937 rng(20240611);
  // The explicit length is needed because the alphabet holds a NUL, where construction from a
  // plain literal would stop.
  std::string const alphabet("ab '\\\"\t\n/\0\xff", 12);
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  auto randomString = [&] {
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string const a = randomString();
    std::string const b = randomString();
    SCOPED_TRACE(::testing::PrintToString(a) + " / " +
                 ::testing::PrintToString(b));
    ASSERT_EQ(Kiv::strepToValue<String8>(Kiv::valueToStrep(bytes(a))).view(),
              a);
    // Two forms in a row read back one after the other.
    String8 const both =
        Kiv::valueToStrep(bytes(a)) + Kiv::valueToStrep(bytes(b));
    // One iterator serves both reads, so their order matters: the first must stop right between
    // the adjoining quotes for the second to find its opening quote. The final position check
    // proves nothing was left over.
    It it(both, 0);
    It const end(both, both.size());
    EXPECT_EQ(
        Kiv::sequenceToValue(it, end, static_cast<String8*>(nullptr)).view(),
        a);
    EXPECT_EQ(Kiv::sequenceToValue(it, end, static_cast<Name*>(nullptr)).view(),
              b);
    EXPECT_EQ(it.position(), both.size());
  }
}

TEST(StrepToValue, TextLeftOverReportsColumnAndWholeInput) {
  auto junk = [](std::string const& text, auto parse) {
    try {
      parse(String8(text));
    } catch (Kiv::RangeException const& e) {
      // Leftover text raises a RangeException without ids, whereas the malformed strings tested
      // above carry kRange.
      EXPECT_TRUE(e.ids().empty());
      return e.message().stdString();
    }
    return std::string("no exception");
  };
  auto str = [](String8 const& s) { Kiv::strepToValue<String8>(s); };
  auto boolean = [](String8 const& s) { Kiv::strepToValue<bool>(s); };
  auto u32 = [](String8 const& s) { Kiv::strepToValue<Kiv::U32>(s); };
  // The token 'a' takes columns 0 to 2, so the trailing blank at column 3 already counts as junk.
  EXPECT_EQ(junk("'a' ", str), "junk at column 3 deserializing 'a' ");
  EXPECT_EQ(junk("ab c", str), "junk at column 2 deserializing ab c");
  EXPECT_EQ(junk("truex", boolean), "junk at column 4 deserializing truex");
  EXPECT_EQ(junk("12x", u32), "junk at column 2 deserializing 12x");
}

// T is deduced from the argument, so the argument's exact type picks the conversion under test;
// long and long long stay distinct even where their widths agree.
template <class T>
void expectRoundTrip(T v) {
  EXPECT_EQ(Kiv::strepToValue<T>(Kiv::valueToStrep(v)), v);
}

TEST(StrepToValue, IntegersAndBoolsRoundTripAtTheirLimits) {
  expectRoundTrip(true);
  expectRoundTrip(false);
  expectRoundTrip(std::numeric_limits<int>::min());
  expectRoundTrip(std::numeric_limits<int>::max());
  expectRoundTrip(std::numeric_limits<unsigned>::max());
  expectRoundTrip(std::numeric_limits<long>::min());
  expectRoundTrip(std::numeric_limits<unsigned long>::max());
  expectRoundTrip(std::numeric_limits<long long>::min());
  expectRoundTrip(std::numeric_limits<long long>::max());
  expectRoundTrip(std::numeric_limits<unsigned long long>::max());
  expectRoundTrip(0u);
  EXPECT_EQ(Kiv::strepToValue<int>(String8("-0")), 0);
  EXPECT_EQ(Kiv::strepToValue<Kiv::U32>(String8("007")), 7u);
}

TEST(StrepToValue, IntegersOutOfRangeOrMissingAreRejected) {
  auto rejects = [](auto parse, char const* text) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(String8(text)), Kiv::RangeException);
  };
  auto i32 = [](String8 const& s) { return Kiv::strepToValue<int>(s); };
  auto u32 = [](String8 const& s) { return Kiv::strepToValue<Kiv::U32>(s); };
  auto u64 = [](String8 const& s) { return Kiv::strepToValue<Kiv::U64>(s); };
  auto b = [](String8 const& s) { return Kiv::strepToValue<bool>(s); };
  // The numeric limits are missed by exactly one here. For U64, 18446744073709551616 is 2^64,
  // which unchecked 64-bit arithmetic would wrap to 0. A minus sign is refused for U32 instead of
  // wrapping around.
  rejects(i32, "2147483648");
  rejects(i32, "-2147483649");
  rejects(i32, "-");
  rejects(i32, "");
  rejects(u32, "4294967296");
  rejects(u32, "-1");
  rejects(u32, " 1");
  rejects(u64, "18446744073709551616");
  rejects(u64, "99999999999999999999999");
  rejects(b, "True");
  rejects(b, "");
  rejects(b, "fals");
}

struct DectolCase {
  std::string text;
  Kiv::U32 end;
  long value;
  Kiv::U32 stop;
};

TEST(Dectol, ReadsDigitsSaturatesAndConsumesNothingWithoutDigits) {
  long const kMax = std::numeric_limits<long>::max();
  long const kMin = std::numeric_limits<long>::min();
  // Out-of-range input clamps to the limit of long instead of throwing, yet all its digits are
  // consumed: the minus and twenty nines stop at 21, before the x. A lone minus is given back,
  // leaving position 0. Digits past `end` are ignored, so 12345 with end 2 reads 12. Comparing
  // with kMax and kMin keeps the rows valid for a 32-bit long too.
  DectolCase const cases[] = {
      {"123abc", 6, 123, 3},
      {"-45", 3, -45, 3},
      {"007/", 4, 7, 3},
      {"", 0, 0, 0},
      {"abc", 3, 0, 0},
      {"-", 1, 0, 0},
      {"-x", 2, 0, 0},
      {"'", 1, 0, 0},
      {"12345", 2, 12, 2},
      {"9223372036854775807", 19, kMax, 19},
      {"-9223372036854775808", 20, kMin, 20},
      {"99999999999999999999", 20, kMax, 20},
      {"-99999999999999999999x", 22, kMin, 21},
      {"9223372036854775808", 19, kMax, 19},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    String8 const text(c.text);
    It it(text, 0);
    It const end(text, c.end);
    EXPECT_EQ(Kiv::dectol(it, end), c.value);
    EXPECT_EQ(it.position(), c.stop);
  }
}

TEST(BitReverse, MirrorsBitPositions) {
  EXPECT_EQ(Kiv::bitReverse(0u), 0u);
  EXPECT_EQ(Kiv::bitReverse(1u), 0x80000000u);
  EXPECT_EQ(Kiv::bitReverse(0x80000000u), 1u);
  // Hex digits swap ends and each is mirrored: the last digit 8 (1000) becomes the leading 1
  // (0001), and 7 (0111) becomes e (1110).
  EXPECT_EQ(Kiv::bitReverse(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(Kiv::bitReverse(Kiv::bitReverse(0xdeadbeefu)), 0xdeadbeefu);
}

}  // namespace
