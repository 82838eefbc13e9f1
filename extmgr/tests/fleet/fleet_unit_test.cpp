// The fleet's pure parts: key tokens, desired states and their
// enforcement on a Config, with no store.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "common/Sys.h"
#include "fleet/Desired.h"
#include "fleet/Keys.h"

namespace extmgr::fleet {
namespace {

// Takes the seed from EXTMGR_SEED, read as decimal, and otherwise draws a random one. The random
// tests put it in a SCOPED_TRACE, so a failing run can be repeated by setting the variable to the
// printed number.
std::uint32_t seedFromEnv() {
  char const* s = std::getenv("EXTMGR_SEED");
  return s ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))
           : std::random_device{}();
}

TEST(FleetKeys, TokensRoundTripAnyBytesAndUseOnlySubjectCharacters) {
  std::uint32_t const seed = seedFromEnv();
  SCOPED_TRACE("EXTMGR_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int n = 0; n < 2000; ++n) {
    // Lengths run from 1 to 24. Zero is left out because decodeToken refuses the empty token, so
    // an empty string could not round-trip.
    std::string raw(1 + rng() % 24, '\0');
    // About three bytes in four come from the ten listed characters, so separators, the escape
    // sign and a non-ASCII byte turn up often. The rest take the low byte of a draw and can have
    // any value, NUL included.
    for (char& c : raw)
      c = static_cast<char>(rng() % 4 ? "a.=-_ Z9/\xff"[rng() % 10] : rng());
    std::string const t = encodeToken(raw);
    for (char c : t)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                  c == '_' || c == '=')
          << t;
    auto back = decodeToken(t);
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(encodeToken("tools.swix"), "tools=2Eswix");
  // The space is byte 0x20 and becomes "=20", so "dev 1" reads "dev=201": the escape takes exactly
  // two digits and the 1 stands for itself. Dots inside a part are escaped, which leaves the plain
  // dots free to separate the parts.
  EXPECT_EQ(infoKey("dev 1", "a.rpm", 3), "dev=201.a=2Erpm.3");
}

TEST(FleetKeys, RefusesWhatEncodingNeverMakes) {
  // Covers an empty token, cut-off escapes, lower-case and non-hex digits, and raw characters that
  // need escaping. Refusing them leaves one spelling per name, so two different keys cannot mean
  // the same file.
  for (char const* t :
       {"", "=", "=2", "=2e", "=G0", "=41" /* 'A' is plain */, "a.b", "a b"})
    EXPECT_FALSE(decodeToken(t)) << t;
  // Two shapes pass: device, file and generation, or device and a fixed word. A generation of 0,
  // with a leading zero, with other characters or too big for 32 bits (99999999999) is refused.
  struct Case {
    char const* key;
    bool ok;
    char const* what;
  } const cases[] = {
      {"dev.tools=2Eswix.2", true, "info"},
      {"dev.heartbeat", true, "heartbeat"},
      {"dev", false, ""},
      {"dev.a.0", false, ""},
      {"dev.a.01", false, ""},
      {"dev.a.x", false, ""},
      {"dev.a.1.2", false, ""},
      {"dev..1", false, ""},
      {"dev.a.99999999999", false, ""},
      {"=zz.init", false, ""},
  };
  for (auto const& c : cases) {
    auto k = parseStatusKey(c.key);
    EXPECT_EQ(bool(k), c.ok) << c.key;
    if (k) {
      EXPECT_EQ(k->what, c.what) << c.key;
    }
  }
  auto k = parseStatusKey("dev.tools=2Eswix.2");
  EXPECT_EQ(k->file, "tools.swix");
  EXPECT_EQ(k->generation, 2u);
}

TEST(FleetDesired, RefusesMalformedValuesWithTheReason) {
  // `reason` is a fragment the error message must contain, not the whole message. The index
  // 4294967296 is 2^32, one more than 32 bits hold, and the 70000-character pad pushes the text
  // past the 65536 limit.
  struct Case {
    std::string text;
    char const* reason;
  } const cases[] = {
      {"{not json", "not JSON"},
      {"[1]", "not a JSON object"},
      {"{\"installations\": []}", "\"installations\""},
      {"{\"installation\": {}}", "\"installation\""},
      {"{\"installation\": [1]}", "not an object"},
      {"{\"installation\": [{\"filename\": \"a.rpm\"}]}", "needs"},
      {"{\"installation\": [{\"filename\": \"a.rpm\", \"index\": -1}]}",
       "\"index\""},
      {"{\"installation\": [{\"filename\": \"a.rpm\", \"index\": 4294967296}]}",
       "\"index\""},
      {"{\"installation\": [{\"filename\": \"../a\", \"index\": 1}]}",
       "not a file name"},
      {"{\"installation\": [{\"filename\": \"\", \"index\": 1}]}",
       "not a file name"},
      {"{\"installation\": [{\"filename\": \"a\", \"index\": 1, \"force\": "
       "1}]}",
       "\"force\""},
      {"{\"installation\": [{\"filename\": \"a\", \"index\": 1}, "
       "{\"filename\": \"b\", "
       "\"index\": 1}]}",
       "index 1 is named twice"},
      {"{\"installation\": [{\"filename\": \"a\", \"index\": 1}, "
       "{\"filename\": \"a\", "
       "\"index\": 2}]}",
       "named twice"},
      {"{\"extensionsDir\": \"rel\"}", "absolute"},
      {"{\"extensionsDir\": \"/x\xff\"}", "not JSON"},
      {"{\"pad\": \"" + std::string(70000, 'x') + "\"}", "over 65536"},
  };
  for (auto const& c : cases) {
    try {
      parseDesired(c.text);
      // Reached only when parseDesired returned instead of throwing. The cut to 80 characters
      // keeps the oversized case out of the log.
      ADD_FAILURE() << "took " << c.text.substr(0, 80);
    } catch (extmgr::Error const& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.text.substr(0, 80) << " -> " << e.what();
    }
  }
  // Index 7 is listed before index 2, yet "a" must come out first: parsing orders the entries by
  // index, not by their place in the text.
  Desired const d = parseDesired(
      R"({"installation": [{"filename": "b", "index": 7, "force": true}, {"filename": "a", "index": 2}]})");
  ASSERT_EQ(d.installations.size(), 2u);
  EXPECT_EQ(d.installations[0].filename, "a");
  EXPECT_EQ(parseDesired(toText(d)), d);
}

// From any Config, enforcing a desired state leaves exactly that state,
// and enforcing it again changes nothing.
TEST(FleetDesired, EnforceMakesConfigEqualFromAnyStart) {
  std::uint32_t const seed = seedFromEnv();
  SCOPED_TRACE("EXTMGR_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto randomDesired = [&] {
    Desired d;
    for (std::uint32_t i = 1; i <= 6; ++i)
      if (rng() % 2)
        d.installations.push_back(
            {"f" + std::to_string(rng() % 5), i, rng() % 2 == 0});
    // Five names spread over up to six entries repeat often, and parseDesired refuses a state that
    // names a file twice, so only distinct names may go on.
    std::erase_if(d.installations,
                  [&, seen = std::set<std::string>()](auto const& x) mutable {
                    return !seen.insert(x.filename).second;
                  });
    if (rng() % 3 == 0) d.extensionsDir = "/d" + std::to_string(rng() % 2);
    return d;
  };
  for (int n = 0; n < 300; ++n) {
    Kiv::Ptr<Extension::Config> c =
        Extension::configFactory(Kiv::Name("config"));
    // The first enforce only makes a random starting point; the second one, with `want`, is under
    // test.
    enforce(randomDesired(), *c);
    // A desired state without a directory leaves the config's own in place, so the value before
    // enforcing is what to expect then.
    std::string const dirBefore = c->extensionsDir().stdString();
    Desired const want = randomDesired();
    enforce(want, *c);
    Desired got = desiredOf(*c);
    EXPECT_EQ(got.extensionsDir,
              want.extensionsDir ? *want.extensionsDir : dirBefore);
    // `want` may leave the directory unset while `got` carries the config's, which was checked
    // just above. Evening them out lets the comparison judge the rest.
    got.extensionsDir = want.extensionsDir;
    EXPECT_EQ(got, want) << toText(want) << " got " << toText(got);
    EXPECT_FALSE(enforce(want, *c));
  }
}

TEST(FleetDesired, WantKeepsOtherFilesAndItsIndex) {
  Desired d =
      parseDesired(R"({"installation": [{"filename": "a", "index": 3}]})");
  // "b" is new and gets index 4, one past the highest in use. "a" is already there, so the next
  // call changes only its force flag and keeps index 3.
  wantInstalled(d, "b", false);
  wantInstalled(d, "a", true);
  ASSERT_EQ(d.installations.size(), 2u);
  EXPECT_EQ(d.installations[0], (DesiredInstall{"a", 3, true}));
  EXPECT_EQ(d.installations[1], (DesiredInstall{"b", 4, false}));
  // Removing "a" does not renumber: "b" stays at 4 although 3 is now free.
  wantRemoved(d, "a");
  EXPECT_EQ(d.installations, (std::vector<DesiredInstall>{{"b", 4, false}}));
}

}  // namespace
}  // namespace extmgr::fleet
