// Byte strings in output: UTF-8 validation, and the escapes that keep
// every text and JSON form valid and lossless.
#include "common/Text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace extmgr {
namespace {

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } const cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},      // U+20AC
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {std::string("nul\0in", 6), true},
      {"caf\xe9", false},           // Latin-1
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xff", false},
  };
  for (auto const& c : cases) EXPECT_EQ(isUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, EscapesAreReadableAndExact) {
  struct Case {
    std::string bytes, escaped, quoted;
  } const cases[] = {
      {"tools.swix", "tools.swix", "\"tools.swix\""},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"Caf\xe9 cr\xe8me", "Caf\\xe9 cr\\xe8me", "\"Caf\\xe9 cr\\xe8me\""},
      {"a\\b", "a\\\\b", "\"a\\\\b\""},
      {"two\nlines\t\"q\"", "two\\x0alines\\x09\"q\"",
       "\"two\\nlines\\t\\\"q\\\"\""},
      {"bad\xff\n", "bad\\xff\\x0a", "\"bad\\xff\\n\""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(escapeBytes(c.bytes), c.escaped);
    EXPECT_EQ(quote(c.bytes), c.quoted);
    EXPECT_EQ(unescapeBytes(c.escaped), c.bytes);
  }
  EXPECT_EQ(jsonBytes("plain"), nlohmann::json("plain"));
  EXPECT_EQ(jsonBytes("caf\xe9"), (nlohmann::json{{"bytes", "caf\\xe9"}}));
  for (char const* bad : {"\\", "\\x", "\\xf", "\\xg0", "\\n"})
    EXPECT_FALSE(unescapeBytes(bad)) << bad;
  EXPECT_FALSE(bytesFromJson(nlohmann::json(3)));
  EXPECT_FALSE(bytesFromJson(nlohmann::json{{"bytes", 3}}));
  EXPECT_FALSE(bytesFromJson(nlohmann::json{{"bytes", "a"}, {"more", 1}}));
}

// Random byte strings, biased towards the bytes that matter (backslash,
// controls, UTF-8 lead and continuation bytes): every form is valid UTF-8
// and reads back to the same bytes.
TEST(Text, RandomBytesRoundTrip) {
  unsigned const seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  unsigned char const interesting[] = {'\\', '"',  '\n', 0,    'x',  0x7f,
                                       0x80, 0xbf, 0xc3, 0xa9, 0xe2, 0x82,
                                       0xac, 0xed, 0xf0, 0xf4, 0xff};
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 24, '\0');
    for (auto& c : s)
      c = static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting]
                                      : rng() % 256);
    std::string const e = escapeBytes(s);
    ASSERT_TRUE(isUtf8(e)) << e;
    ASSERT_EQ(unescapeBytes(e), s);
    std::string const q = quote(s);
    ASSERT_TRUE(isUtf8(q)) << q;
    // The quoted form is JSON whenever the bytes are UTF-8.
    if (isUtf8(s)) {
      ASSERT_EQ(nlohmann::json::parse(q), s);
    }
    std::string const dumped = jsonBytes(s).dump();
    ASSERT_EQ(bytesFromJson(nlohmann::json::parse(dumped)), s) << dumped;
    std::size_t const n = shortPrefix(s, 5);
    ASSERT_LE(n, s.size());
    ASSERT_EQ(s.substr(0, n).find('\n'), std::string::npos);
    if (isUtf8(s)) {
      ASSERT_TRUE(isUtf8(s.substr(0, n)));
    }
  }
}

}  // namespace
}  // namespace extmgr
