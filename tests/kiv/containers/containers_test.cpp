// The framework's hash map and ordered map: order, lookup, iteration while
// the map changes, element counts and tree balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "Kiv/BitReverse.h"
#include "Kiv/Exception.h"
#include "Kiv/HashMap.h"
#include "Kiv/RbTreeMap.h"
#include "Kiv/String.h"

namespace {

using Kiv::Ptr;
using Kiv::U32;
using Kiv::U64;

// Elements alive; every test must end with none.
int gLive = 0;

// The element types' constructors and destructors move gLive, and the fixture brackets each test
// with it. SetUp zeroes the counter so that a leak in one test does not fail the next. TearDown
// runs after the test body's locals are gone, so a map declared in the body has already released
// its elements.
class LeakChecked : public ::testing::Test {
 protected:
  void SetUp() override { gLive = 0; }
  void TearDown() override { EXPECT_EQ(gLive, 0) << "elements leaked"; }
};

// A key whose hash the test chooses. Order is by id first, so keys with
// equal hashes still have a defined order.
struct HKey {
  U32 h = 0;
  U32 id = 0;
  U32 hash() const { return h; }
  // Both fields count, so the same id under two hashes makes two distinct keys. The default HKey,
  // all zero, is the empty key for which the iterator reports no bookmark.
  friend bool operator==(HKey const&, HKey const&) = default;
  friend bool operator<(HKey const& a, HKey const& b) {
    return std::tie(a.id, a.h) < std::tie(b.id, b.h);
  }
};

// Chain element for the hash map. Its link is a counted pointer, so each element keeps its
// successor alive. The link is mutable because fwkHmNext is const yet must hand the map a
// reference it can change.
struct HElem : Kiv::PtrInterface {
  explicit HElem(HKey k) : key(k) { ++gLive; }
  ~HElem() override { --gLive; }
  HKey fwkKey() const { return key; }
  Ptr<HElem>& fwkHmNext() const { return next; }
  HKey key;
  mutable Ptr<HElem> next;
};
using HMap = Kiv::HashMap<HElem, HKey, HElem>;

template <class K>
struct TElemT : Kiv::PtrInterface {
  explicit TElemT(K k) : key(k) { ++gLive; }
  // The copy needs its own increment because its destructor will decrement gLive like any other.
  // The link goes through its own copy constructor, which must produce an unlinked link even when
  // the source sits in a tree.
  TElemT(TElemT const& o) : Kiv::PtrInterface(o), key(o.key), link(o.link) {
    ++gLive;
  }
  ~TElemT() override { --gLive; }
  K fwkKey() const { return key; }
  Kiv::RbTreeMapElementG& fwkRbLink() const { return link; }
  K key;
  mutable Kiv::RbTreeMapElementG link;
};
using TElem = TElemT<U32>;
using TMap = Kiv::RbTreeMap<TElem, U32, TElem>;

// Position of a key in hash-map iteration order.
using HOrder = std::pair<U32, HKey>;
// Compares the reversed hash first, then the key. Hash 2 reverses to 0x40000000 and hash 1 to
// 0x80000000, so hash 2 comes first. Equal reversed hashes mean equal hashes, and then the id
// decides.
HOrder order(HKey const& k) { return {Kiv::bitReverse(k.h), k}; }

// Goes through the public iterator, so a comparison with this result tests iteration as well as
// placement.
std::vector<HKey> keysOf(HMap const& m) {
  std::vector<HKey> out;
  for (auto it = m.iterator(); it; ++it) out.push_back(it->key);
  return out;
}
template <class K>
std::vector<K> keysOf(Kiv::RbTreeMap<TElemT<K>, K, TElemT<K>> const& m) {
  std::vector<K> out;
  for (auto it = m.iterator(); it; ++it) out.push_back(it->key);
  return out;
}

// Buckets are a power of two, each chain holds exactly the elements of its
// bucket in (r, key) order, and the count is right.
void checkHashStructure(HMap const& m) {
  // The asserts below return from this helper only, not from the test that called it. Callers that
  // loop therefore look at HasFatalFailure afterwards.
  U32 const n = m.bucketCount();
  ASSERT_TRUE(n != 0 && (n & (n - 1)) == 0) << n;
  U32 seen = 0;
  for (U32 b = 0; b < n; ++b) {
    HElem const* prev = nullptr;
    // Follows the raw links rather than the iterator, so a misplaced element is found even if
    // iteration would step over it.
    for (auto* p = m.bucketHead(b); p; p = static_cast<HElem*>(p)->next.ptr()) {
      auto const* e = static_cast<HElem const*>(p);
      // bucketIndex takes the reversed hash, not the hash itself.
      ASSERT_EQ(m.bucketIndex(Kiv::bitReverse(e->key.h)), b);
      // Only a strictly smaller successor is an error, since the map accepts several elements with
      // equal keys.
      if (prev) {
        ASSERT_FALSE(order(e->key) < order(prev->key));
      }
      prev = e;
      ++seen;
    }
  }
  ASSERT_EQ(seen, m.count());
  // Growth keeps chains short on average.
  ASSERT_LE(m.count(), n);
}

// Red-black rules, parent links, search order and count. Returns the black
// height of the subtree at n.
template <class K>
int checkSubtree(TElemT<K> const* n, Kiv::RbTreeMapElementG const* parent,
                 K const* lo, K const* hi, U32& seen) {
  using Kiv::RbTreeMapElementG;
  // A missing child counts as one black leaf. A black root with two red children therefore gives 1
  // for each null, 1 for each red child and 2 for the root.
  if (!n) return 1;
  ++seen;
  RbTreeMapElementG const& l = n->link;
  // Parent pointers lead to the link embedded in the parent element, not to the element itself,
  // and the root's is null.
  EXPECT_EQ(l.parent, parent) << "key " << n->key;
  EXPECT_TRUE(l.word & RbTreeMapElementG::kLinked);
  // lo and hi are the nearest ancestors' keys on either side, null where there is no bound.
  // Testing against them, and not just against the direct parent, catches a key that is deep in
  // the wrong subtree. The comparison is strict because this map holds a key once.
  if (lo) {
    EXPECT_LT(*lo, n->key);
  }
  if (hi) {
    EXPECT_LT(n->key, *hi);
  }
  auto const* left = static_cast<TElemT<K> const*>(l.left.ptr());
  auto const* right = static_cast<TElemT<K> const*>(l.right.ptr());
  bool const red = l.word & RbTreeMapElementG::kRed;
  if (red) {
    EXPECT_FALSE(left && (left->link.word & RbTreeMapElementG::kRed))
        << "red-red at " << n->key;
    EXPECT_FALSE(right && (right->link.word & RbTreeMapElementG::kRed))
        << "red-red at " << n->key;
  }
  int const bl = checkSubtree(left, &l, lo, &n->key, seen);
  int const br = checkSubtree(right, &l, &n->key, hi, seen);
  EXPECT_EQ(bl, br) << "black heights differ at " << n->key;
  // Returning the left height is enough, as the two sides were just required to agree.
  return bl + (red ? 0 : 1);
}

// Checks the whole tree from the root, whose blackness checkSubtree does not test by itself, and
// compares the nodes reached with the map's own count.
template <class K>
int checkRbTree(Kiv::RbTreeMap<TElemT<K>, K, TElemT<K>> const& m) {
  auto const* root = m.rootT();
  if (root) {
    EXPECT_FALSE(root->link.word & Kiv::RbTreeMapElementG::kRed) << "red root";
  }
  U32 seen = 0;
  // The key type is spelled out because a nullptr argument gives a K const* parameter nothing to
  // deduce from.
  int const bh = checkSubtree<K>(root, nullptr, nullptr, nullptr, seen);
  EXPECT_EQ(seen, m.count());
  return bh;
}

// Number of nodes on the longest path down, 0 for an empty tree.
int height(TElem const* n) {
  if (!n) return 0;
  return 1 + std::max(height(TMap::left(n)), height(TMap::right(n)));
}

// --- bit reversal -----------------------------------------------------------

static_assert(Kiv::bitReverse(1) == 0x80000000u);

TEST(BitReverse, MirrorsTheWord) {
  struct Case {
    U32 in, out;
  } const cases[] = {
      {0, 0},
      {1, 0x80000000u},
      {0x80000000u, 1},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x0000FFFFu, 0xFFFF0000u},
      {0x12345678u, 0x1E6A2C48u},
      {0x00000006u, 0x60000000u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Kiv::bitReverse(c.in), c.out) << std::hex << c.in;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    U32 const v = rng();
    U32 const r = Kiv::bitReverse(v);
    // Reversing twice must give the word back, but a function that returned its input would pass
    // that too. The next line therefore checks that bit i really moved to 31 - i.
    ASSERT_EQ(Kiv::bitReverse(r), v);
    for (int bit : {0, 5, 31}) ASSERT_EQ((v >> bit) & 1, (r >> (31 - bit)) & 1);
  }
}

// --- hash map: placement and order -----------------------------------------

using HashMapOrder = LeakChecked;

// With one bucket there are no top bits of r left to choose by, and shifting a 32-bit word by 32
// would be undefined in C++. Every r, the largest included, must still give index 0.
TEST_F(HashMapOrder, OneElementOneBucket) {
  HMap m;
  EXPECT_EQ(m.bucketCount(), 1u);
  for (U32 r : {0u, 1u, 0x80000000u, 0xFFFFFFFFu})
    EXPECT_EQ(m.bucketIndex(r), 0u);
  m.newMember(Kiv::make<HElem>(HKey{0xFFFFFFFFu, 1}).ptr());
  EXPECT_EQ(m.bucketCount(), 1u);
  EXPECT_EQ(m.bucketIndex(0xFFFFFFFFu), 0u);
  ASSERT_NE(m.bucketHead(0), nullptr);
}

TEST_F(HashMapOrder, ElementsSharingTopBitsOfRShareABucketInRKeyOrder) {
  // The low 16 bits of every hash are equal, so r's top 16 bits are; each
  // key id appears with two hashes, and several keys share one hash.
  std::vector<HKey> keys;
  // Makes 40 distinct keys: 20 with hash 0x00051234, and 20 whose upper half is id % 3, which is
  // 0, 1 or 2 and so never 5. Reversal moves the shared low half 0x1234 to the top of r, where the
  // bucket is chosen.
  for (U32 id = 1; id <= 20; ++id) {
    keys.push_back({0x00050000u | 0x1234u, id});
    keys.push_back({(id % 3) << 16 | 0x1234u, id});
  }
  std::vector<HKey> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  HMap m;
  for (auto const& k : shuffled) m.newMember(Kiv::make<HElem>(k).ptr());
  ASSERT_GT(m.bucketCount(), 1u);
  checkHashStructure(m);

  U32 const b = m.bucketIndex(Kiv::bitReverse(keys[0].h));
  std::vector<HKey> chain;
  for (auto* p = m.bucketHead(b); p; p = static_cast<HElem*>(p)->next.ptr())
    chain.push_back(static_cast<HElem*>(p)->key);
  std::sort(keys.begin(), keys.end(),
            [](HKey const& a, HKey const& c) { return order(a) < order(c); });
  EXPECT_EQ(chain, keys);
  // All other buckets are empty, so walking the whole map must give the same sequence as walking
  // this one chain.
  EXPECT_EQ(keysOf(m), keys);
}

// With one hash for all three, only the key comparison can order them. They go in as 3, 1, 2 and
// must be chained as 1, 2, 3.
TEST_F(HashMapOrder, EqualHashesSitInKeyOrder) {
  HMap m;
  for (U32 id : {3u, 1u, 2u}) m.newMember(Kiv::make<HElem>(HKey{77, id}).ptr());
  std::vector<U32> ids;
  for (auto* p = m.bucketHead(m.bucketIndex(Kiv::bitReverse(77))); p;
       p = static_cast<HElem*>(p)->next.ptr())
    ids.push_back(static_cast<HElem*>(p)->key.id);
  EXPECT_EQ(ids, (std::vector<U32>{1, 2, 3}));
}

TEST_F(HashMapOrder, IterationOrderIsIndependentOfBucketCountAndGrowth) {
  std::mt19937 rng(11);
  std::vector<HKey> keys;
  // Each seventh id gets hash 5, which puts 43 of the 300 keys on one hash. Their order must
  // survive the splitting of chains as well as that of the scattered keys.
  for (U32 id = 0; id < 300; ++id)
    keys.push_back({id % 7 == 0 ? 5u : static_cast<U32>(rng()), id});
  std::vector<HKey> sorted = keys;
  std::sort(sorted.begin(), sorted.end(),
            [](HKey const& a, HKey const& b) { return order(a) < order(b); });

  for (U32 initial : {1u, 2u, 64u, 4096u}) {
    SCOPED_TRACE(initial);
    HMap m(initial);
    std::vector<HOrder> inserted;
    for (auto const& k : keys) {
      U32 const before = m.bucketCount();
      m.newMember(Kiv::make<HElem>(k).ptr());
      inserted.push_back(order(k));
      // The order is compared right after each growth, when elements have just been moved between
      // chains, and not after every insertion.
      if (m.bucketCount() != before) {
        // Just grew: everything already present keeps its order.
        std::sort(inserted.begin(), inserted.end());
        std::vector<HKey> expect;
        for (auto const& o : inserted) expect.push_back(o.second);
        ASSERT_EQ(keysOf(m), expect);
      }
    }
    // 300 elements need more than 256 buckets, so the three small tables end at 512. The one that
    // started at 4096 never has to grow.
    EXPECT_EQ(m.bucketCount(), std::max(initial, 512u));
    checkHashStructure(m);
    EXPECT_EQ(keysOf(m), sorted);
  }
}

// An expected count grows the buckets ahead of the elements: a true one in
// fewer rehashing passes than doubling, to the same final size; a false one
// never past 64 buckets per element held. Told to a map already holding
// elements, it splits each chain many ways at once. The order is as ever.
TEST_F(HashMapOrder, AnExpectedCountGrowsAheadWithinABound) {
  // toldAt is the number of elements already in the map when expect is called, so 0 means the map
  // is told while still empty.
  struct Case {
    U32 expected, inserted, toldAt;
  };
  constexpr Case cases[] = {
      {0, 1000, 0},          {1000, 1000, 0},    {5000, 5000, 0},
      {100, 1000, 0},        {1000000, 1, 0},    {1000000, 1000, 0},
      {0xFFFFFFFFu, 300, 0}, {20000, 3000, 600}, {0xFFFFFFFFu, 3000, 2000}};
  std::mt19937 rng(5);
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.expected << " expected after " << c.toldAt << ", "
                 << c.inserted << " inserted");
    // plain receives the same keys but no expectation and serves as the yardstick for final size
    // and number of growths.
    HMap plain, m;
    std::vector<HKey> keys;
    U32 passes = 0, plainPasses = 0;
    for (U32 id = 0; id < c.inserted; ++id) {
      if (id == c.toldAt) m.expect(c.expected);
      HKey const k{static_cast<U32>(rng()), id};
      keys.push_back(k);
      // Read after the call to expect, so passes counts the insertions that changed the bucket
      // count.
      U32 const before = m.bucketCount(), plainBefore = plain.bucketCount();
      m.newMember(Kiv::make<HElem>(k).ptr());
      plain.newMember(Kiv::make<HElem>(k).ptr());
      passes += m.bucketCount() != before;
      plainPasses += plain.bucketCount() != plainBefore;
      // The bound uses the elements actually held, whatever was announced. After the first
      // insertion with 1000000 expected, at most 64 buckets are allowed.
      ASSERT_LE(m.bucketCount(), std::max(plain.bucketCount(), 64 * m.count()));
      if (m.bucketCount() != before) checkHashStructure(m);
      // A failed assert inside checkHashStructure ends only that helper. This stops the test
      // instead of repeating the failure for thousands of insertions.
      if (HasFatalFailure()) return;
    }
    std::sort(keys.begin(), keys.end(),
              [](HKey const& a, HKey const& b) { return order(a) < order(b); });
    EXPECT_EQ(keysOf(m), keys);
    // Applies to the 1000 and 5000 cases, where the announced count was true. The end size must
    // match plain growth, reached with fewer changes of the bucket count.
    if (c.expected == c.inserted) {
      EXPECT_EQ(m.bucketCount(), plain.bucketCount());
      EXPECT_LT(passes, plainPasses);
    }
  }
}

TEST_F(HashMapOrder, NameKeysHashAndOrderByContent) {
  struct NElem : Kiv::PtrInterface {
    explicit NElem(Kiv::Name n) : name(std::move(n)) { ++gLive; }
    ~NElem() override { --gLive; }
    Kiv::Name fwkKey() const { return name; }
    Ptr<NElem>& fwkHmNext() const { return next; }
    Kiv::Name name;
    mutable Ptr<NElem> next;
  };
  using NMap = Kiv::HashMap<NElem, Kiv::Name, NElem>;
  NMap m;
  std::vector<Kiv::Name> names;
  for (int i = 0; i < 200; ++i) names.emplace_back("pkg-" + std::to_string(i));
  // The empty name is the empty key of this map, the one element for which the loop below expects
  // no bookmark.
  names.emplace_back("");
  for (auto const& n : names) m.newMember(Kiv::make<NElem>(n).ptr());

  // Names with equal hashes fall back to comparing their text. The shared data pointers play no
  // part, so the expected order is the same in every run.
  std::sort(names.begin(), names.end(), [](auto const& a, auto const& b) {
    return std::pair(Kiv::bitReverse(a.hash()), a.view()) <
           std::pair(Kiv::bitReverse(b.hash()), b.view());
  });
  std::vector<Kiv::Name> seen;
  for (auto it = m.iterator(); it; ++it) {
    EXPECT_EQ(it.hasBookmark(), !it->name.empty());
    seen.push_back(it->name);
  }
  EXPECT_EQ(seen, names);
  // Lookup compares content, not identity.
  ASSERT_NE(m.find(Kiv::Name(std::string("pkg-17"))), nullptr);
  // The searched name is built afresh from a std::string, so it does not share the stored name's
  // data.
  EXPECT_EQ(m.find(Kiv::Name(std::string("pkg-17")))->name, "pkg-17");
  EXPECT_EQ(m.find(Kiv::Name("pkg-200")), nullptr);
}

// --- hash map: insertion rules ---------------------------------------------

using HashMapInsert = LeakChecked;

TEST_F(HashMapInsert, EqualKeyGoesAfterTheExistingOne) {
  HMap m;
  auto a = Kiv::make<HElem>(HKey{9, 1});
  auto b = Kiv::make<HElem>(HKey{9, 1});
  m.newMember(a.ptr());
  m.newMember(b.ptr());
  EXPECT_EQ(m.count(), 2u);
  // find returns the first of several equal elements, so b becomes reachable by key only once a
  // has been taken out.
  EXPECT_EQ(m.find(HKey{9, 1}), a.ptr());
  EXPECT_EQ(a->next, b.ptr());
  EXPECT_EQ(m.deleteMember(a.ptr()), a);
  EXPECT_EQ(m.find(HKey{9, 1}), b.ptr());
}

TEST_F(HashMapInsert, LinkedElementIsRefusedAndMapUnchanged) {
  HMap m;
  auto a = Kiv::make<HElem>(HKey{1, 1});
  auto b = Kiv::make<HElem>(HKey{2, 2});
  m.newMember(a.ptr());
  // A refused insertion must leave the version as it was, just as it leaves the count and the
  // order.
  U32 const version = m.version();

  auto stray = Kiv::make<HElem>(HKey{3, 3});
  stray->next = b;  // a link left set, as if still in some chain
  try {
    m.newMember(stray.ptr());
    FAIL() << "no exception";
  } catch (Kiv::InternalException const& e) {
    EXPECT_STREQ(e.what(), "t->fwkHmNext() == 0");
  }
  // a is last in its chain, so its link is null: inserting it again must
  // still be refused, not close a cycle.
  EXPECT_THROW(m.newMember(a.ptr()), Kiv::InternalException);
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.version(), version);
  EXPECT_EQ(keysOf(m), (std::vector<HKey>{{1, 1}}));
  // One reference is the local pointer's and one the map's. A third would mean the refused second
  // insertion had kept one.
  EXPECT_EQ(a->references(), 2u);
  stray->next = nullptr;
}

TEST_F(HashMapInsert, TableSetNextCountsTheNewLinkAndReleasesTheOld) {
  auto const* vt = HMap::kivVTable();
  // The table is shared: each call must return the same address.
  EXPECT_EQ(vt, HMap::kivVTable());
  auto a = Kiv::make<HElem>(HKey{1, 1});
  auto b = Kiv::make<HElem>(HKey{2, 2});
  auto c = Kiv::make<HElem>(HKey{3, 3});
  vt->setNext(a.ptr(), b.ptr());
  // The local pointer holds one reference and a's link the other. Linking c in its place below
  // must give b's back.
  EXPECT_EQ(b->references(), 2u);
  vt->setNext(a.ptr(), c.ptr());
  EXPECT_EQ(b->references(), 1u);
  EXPECT_EQ(c->references(), 2u);
  EXPECT_EQ(vt->next(a.ptr()), c.ptr());
  // The table's hash is already reversed: hash 1 is reported as 0x80000000.
  EXPECT_EQ(vt->hash(a.ptr()), Kiv::bitReverse(1));
  vt->setNext(a.ptr(), nullptr);
  EXPECT_EQ(c->references(), 1u);
}

TEST_F(HashMapInsert, DeletingAnAbsentElementDoesNothing) {
  HMap m;
  auto a = Kiv::make<HElem>(HKey{1, 1});
  // Same key and same hash but another object. deleteMember goes by identity, so having an equal
  // element in the map is not enough.
  auto twin = Kiv::make<HElem>(HKey{1, 1});
  m.newMember(a.ptr());
  U32 const version = m.version();
  EXPECT_EQ(m.deleteMember(twin.ptr()), nullptr);
  EXPECT_EQ(m.deleteMember(nullptr), nullptr);
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(m.version(), version);
}

// --- both maps: iteration while the map changes -----------------------------

// Builds elements of either map whose iteration order is their id order.
template <class M>
struct Side;
// The map reverses the hash again, which cancels the reversal in key and leaves r = id << 20. Id 1
// gives 0x00100000 and id 3 gives 0x00300000. Ids must stay below 4096, as higher bits would be
// shifted out of the 32-bit word and the order would break.
template <>
struct Side<HMap> {
  using Elem = HElem;
  // r = id << 20: ascending with the id, spread over the buckets.
  static HKey key(U32 id) { return {Kiv::bitReverse(id << 20), id}; }
  static Ptr<HElem> make(U32 id) { return Kiv::make<HElem>(key(id)); }
  static U32 id(HElem const* e) { return e->key.id; }
};
template <>
struct Side<TMap> {
  using Elem = TElem;
  static U32 key(U32 id) { return id; }
  static Ptr<TElem> make(U32 id) { return Kiv::make<TElem>(id); }
  static U32 id(TElem const* e) { return e->key; }
};

// Runs each test on both kinds of map, with Side supplying keys and elements. The map is a member
// of the fixture, so unlike a local it still exists when TearDown runs.
template <class M>
class MapIteration : public LeakChecked {
 protected:
  void TearDown() override {
    // Must come before the base class check, which would otherwise count the elements the map
    // still holds as leaks.
    m.deleteAll();
    LeakChecked::TearDown();
  }
  void fill(std::vector<U32> const& ids) {
    // The temporary pointer from make lives until the end of the full expression. The element
    // therefore cannot be destroyed before the map has taken its own reference.
    for (U32 id : ids) m.newMember(Side<M>::make(id).ptr());
  }
  std::vector<U32> ids() const {
    std::vector<U32> out;
    for (auto it = m.iterator(); it; ++it) out.push_back(Side<M>::id(it.ptr()));
    return out;
  }
  M m;
};
using MapTypes = ::testing::Types<HMap, TMap>;
TYPED_TEST_SUITE(MapIteration, MapTypes);

TYPED_TEST(MapIteration, VisitsInOrderAndStartsFromAKey) {
  using S = Side<TypeParam>;
  this->fill({3, 1, 2, 10, 7});
  EXPECT_EQ(this->ids(), (std::vector<U32>{1, 2, 3, 7, 10}));
  struct Case {
    U32 from;
    int first;  // -1: end
  } const cases[] = {{0, 1}, {1, 1}, {4, 7}, {7, 7}, {10, 10}, {11, -1}};
  // A start key that is absent leads to the next greater one: 4 gives 7, and 11, past the last
  // element, gives the end.
  for (auto const& c : cases) {
    auto it = this->m.iterator(S::key(c.from));
    if (c.first < 0) {
      EXPECT_FALSE(it) << c.from;
    } else {
      ASSERT_TRUE(it) << c.from;
      EXPECT_EQ(S::id(it.ptr()), static_cast<U32>(c.first));
    }
  }
  typename TypeParam::IteratorConst end;
  EXPECT_FALSE(end);
  // Advancing an iterator that is already at the end must leave it there.
  ++end;
  EXPECT_FALSE(end);
}

TYPED_TEST(MapIteration,
           DeletingTheCurrentElementThenAdvancingYieldsItsSuccessor) {
  this->fill({3, 1, 2});
  auto it = this->m.iterator();
  ++it;
  ASSERT_EQ(Side<TypeParam>::id(it.ptr()), 2u);
  auto removed = this->m.deleteMember(it.ptr());
  EXPECT_EQ(removed.ptr(), it.ptr());
  // Gives up the last reference outside the iterator, so the count below shows that the iterator
  // alone keeps the element alive.
  removed = nullptr;
  EXPECT_EQ(gLive, 3);  // the iterator keeps it
  ++it;
  ASSERT_TRUE(it);
  EXPECT_EQ(Side<TypeParam>::id(it.ptr()), 3u);
  // Moving on releases the deleted element, which is destroyed at that point.
  EXPECT_EQ(gLive, 2);
  ++it;
  EXPECT_FALSE(it);
}

TYPED_TEST(MapIteration, RemovedElementCanBeInsertedAgain) {
  this->fill({1, 2, 3});
  auto it = this->m.iterator(Side<TypeParam>::key(2));
  auto removed = this->m.deleteMember(it.ptr());
  ASSERT_EQ(removed.ptr(), it.ptr());
  // Works only if removal cleared the element's links completely, as newMember refuses an element
  // that still looks linked. The iterator's reference to it does not matter.
  this->m.newMember(removed.ptr());
  EXPECT_EQ(this->ids(), (std::vector<U32>{1, 2, 3}));
  EXPECT_EQ(this->m.count(), 3u);
}

TYPED_TEST(MapIteration, InsertionAfterTheCurrentKeyIsVisitedBeforeIsNot) {
  using S = Side<TypeParam>;
  this->fill({10, 20, 30});
  std::vector<U32> seen;
  for (auto it = this->m.iterator(); it; ++it) {
    seen.push_back(S::id(it.ptr()));
    // Inserted while standing on 20: 25 and 35 lie ahead and are visited, 5 lies behind and is
    // not. The step to 25 also shows that the successor is not fixed before the iterator advances.
    if (S::id(it.ptr()) == 20) {
      this->fill({5, 25, 35});
    }
  }
  EXPECT_EQ(seen, (std::vector<U32>{10, 20, 25, 30, 35}));
}

TYPED_TEST(MapIteration, DeleteAllPatternVisitsLaterInsertions) {
  using S = Side<TypeParam>;
  this->fill({1, 2, 3, 4});
  std::vector<U32> deleted;
  auto it = this->m.iterator();
  while (it) {
    U32 const id = S::id(it.ptr());
    deleted.push_back(id);
    // The current element is deleted before the iterator advances, so each step starts from an
    // element no longer in the map. The 0 inserted at id 2 is behind the walk and is all that
    // remains.
    this->m.deleteMember(it.ptr());
    if (id == 2) this->fill({0, 9});  // as a callback might
    ++it;
  }
  EXPECT_EQ(deleted, (std::vector<U32>{1, 2, 3, 4, 9}));
  EXPECT_EQ(this->ids(), (std::vector<U32>{0}));
}

TYPED_TEST(MapIteration, IteratorsKeepTheirElementAliveAndCopiesCount) {
  this->fill({1, 2});
  auto it = this->m.iterator();
  auto* e = it.ptr();
  U32 const held = e->references();  // map and iterator
  {
    auto copy = it;
    EXPECT_EQ(e->references(), held + 1);
    EXPECT_EQ(copy.ptr(), e);
  }
  EXPECT_EQ(e->references(), held);
  this->m.deleteAll();
  EXPECT_EQ(this->m.count(), 0u);
  EXPECT_EQ(gLive, 1);
  EXPECT_EQ(Side<TypeParam>::id(it.ptr()), 1u);
  // Out of the map, it may join another.
  TypeParam other;
  other.newMember(it.ptr());
  EXPECT_EQ(other.count(), 1u);
  // The old map is empty and the new one holds just this element, so there is no successor to find
  // in either.
  ++it;
  EXPECT_FALSE(it);
  EXPECT_EQ(gLive, 1);
}

TYPED_TEST(MapIteration, DestroyingTheMapLeavesHeldElementsUnlinked) {
  using S = Side<TypeParam>;
  typename TypeParam::Iterator it;
  {
    TypeParam local;
    for (U32 id = 1; id <= 50; ++id) local.newMember(S::make(id).ptr());
    // Key 25 lies in the middle of 50, so the held element has neighbours when the map is
    // destroyed. The iterator outlives its map and is only read afterwards, never advanced.
    it = local.iterator(S::key(25));
  }
  // Only the held element survives: its links keep nothing of the old map.
  EXPECT_EQ(gLive, 1);
  EXPECT_EQ(S::id(it.ptr()), 25u);
  TypeParam other;
  other.newMember(it.ptr());
  it = {};
  EXPECT_EQ(gLive, 1);
  EXPECT_EQ(other.count(), 1u);
}

// Key 0 is the empty key of both maps and sorts first in both. The bookmark is missing there and
// at the end alike, so its absence does not show that a walk is over.
TYPED_TEST(MapIteration, HasBookmarkIsFalseAtTheEmptyKey) {
  this->fill({0, 1});
  auto it = this->m.iterator();
  ASSERT_EQ(Side<TypeParam>::id(it.ptr()), 0u);
  EXPECT_FALSE(it.hasBookmark());
  ++it;
  EXPECT_TRUE(it.hasBookmark());
  ++it;
  EXPECT_FALSE(it.hasBookmark());
}

// --- ordered map ------------------------------------------------------------

using RbTreeMapTest = LeakChecked;

TEST_F(RbTreeMapTest, KeysThreeOneTwoRemovingTwoWhileOnIt) {
  TMap m;
  for (U32 k : {3u, 1u, 2u})
    EXPECT_EQ(m.newMember(Kiv::make<TElem>(k).ptr()), nullptr);
  EXPECT_EQ(keysOf(m), (std::vector<U32>{1, 2, 3}));
  EXPECT_EQ(m.version(), 4u);  // starts at 1
  auto it = m.iterator();
  ++it;
  ASSERT_EQ(it->key, 2u);
  m.deleteMember(it.ptr());
  ++it;
  ASSERT_TRUE(it);
  EXPECT_EQ(it->key, 3u);
  checkRbTree(m);
}

TEST_F(RbTreeMapTest, SameKeyReplacesAndReturnsTheOldElement) {
  TMap m;
  for (U32 k = 1; k <= 7; ++k) m.newMember(Kiv::make<TElem>(k).ptr());
  auto it = m.iterator(4);
  TElem* old = m.find(4);
  ASSERT_EQ(it.ptr(), old);
  auto nw = Kiv::make<TElem>(4);
  // The old element now belongs to back and to the iterator. Once the iterator moves on below,
  // back alone keeps the raw pointer old valid.
  Ptr<TElem> back = m.newMember(nw.ptr());
  EXPECT_EQ(back.ptr(), old);
  EXPECT_EQ(m.find(4), nw.ptr());
  EXPECT_EQ(m.count(), 7u);
  EXPECT_EQ(old->link.parent, nullptr);
  EXPECT_EQ(old->link.left, nullptr);
  EXPECT_EQ(old->link.right, nullptr);
  EXPECT_EQ(old->link.word, 0u);
  // Asks with the old element's own link position, which no longer leads into the tree even though
  // an element with the same key is there.
  EXPECT_FALSE(m.containsG(TMap::kivLinkPos(old), old));
  checkRbTree(m);
  // The iterator on the replaced element moves on past its key.
  ++it;
  ASSERT_TRUE(it);
  EXPECT_EQ(it->key, 5u);
  // The old element can go into another map.
  TMap other;
  EXPECT_EQ(other.newMember(old), nullptr);
  EXPECT_EQ(other.find(4), old);
}

TEST_F(RbTreeMapTest, MembershipIsChecked) {
  TMap a, b;
  auto e = Kiv::make<TElem>(5);
  a.newMember(e.ptr());
  a.newMember(Kiv::make<TElem>(6).ptr());
  // Inserting an element that is in a tree, into the same or another map.
  EXPECT_THROW(a.newMember(e.ptr()), Kiv::InternalException);
  // b has no record of a's elements. The refusal rests on what the element's own link says, and
  // the deletion tried next on b must not disturb a.
  EXPECT_THROW(b.newMember(e.ptr()), Kiv::InternalException);
  EXPECT_EQ(b.deleteMember(e.ptr()), nullptr);
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.find(5), e.ptr());
  checkRbTree(a);
}

TEST_F(RbTreeMapTest, CopyOfAnElementIsNotInTheTree) {
  TMap m;
  auto e = Kiv::make<TElem>(5);
  m.newMember(e.ptr());
  m.newMember(Kiv::make<TElem>(6).ptr());
  // A copy that kept the linked state would let deleteMember work on neighbours that never pointed
  // to it.
  auto copy = Kiv::make<TElem>(*e);
  EXPECT_EQ(copy->link.parent, nullptr);
  EXPECT_EQ(copy->link.right, nullptr);
  EXPECT_EQ(copy->link.word, 0u);
  EXPECT_EQ(m.deleteMember(copy.ptr()), nullptr);
}

TEST_F(RbTreeMapTest, StaysBalancedUnderSortedInsertsAndDeletes) {
  TMap m;
  U32 const n = 10000;
  for (U32 k = 1; k <= n; ++k) m.newMember(Kiv::make<TElem>(k).ptr());
  checkRbTree(m);
  // A red-black tree of n nodes is at most 2 * log2(n + 1) high, about 26.6 for 10000. Sorted
  // insertion without rebalancing would give a height of 10000.
  auto bound = [](U32 count) {
    return 2 * std::log2(static_cast<double>(count) + 1);
  };
  EXPECT_LE(height(m.rootT()), bound(n));
  for (U32 k = 2; k <= n; k += 2) ASSERT_NE(m.deleteMember(m.find(k)), nullptr);
  // The even keys are gone already. This removes the odd ones from 9999 down to 5001, which leaves
  // the 2500 odd keys below 5000, or n / 4.
  for (U32 k = n; k > n / 2; k -= 2)
    ASSERT_NE(m.deleteMember(m.find(k - 1)), nullptr);
  checkRbTree(m);
  EXPECT_EQ(m.count(), n / 4);
  EXPECT_LE(height(m.rootT()), bound(m.count()));
  for (U32 k = 1; k <= n / 2; k += 2) EXPECT_NE(m.find(k), nullptr) << k;
}

template <class K>
class RbTreeMapKeys : public LeakChecked {};
using KeyTypes = ::testing::Types<Kiv::U8, Kiv::U16, U64>;
TYPED_TEST_SUITE(RbTreeMapKeys, KeyTypes);

TYPED_TEST(RbTreeMapKeys, OrdersTheWholeRange) {
  using K = TypeParam;
  using E = TElemT<K>;
  Kiv::RbTreeMap<E, K, E> m;
  // The largest value of each width would show an order computed by signed subtraction, which goes
  // wrong when keys lie far apart.
  K const top = std::numeric_limits<K>::max();
  // Arithmetic on the 8 and 16-bit types is done in int, so the results are converted back to K
  // for the braced list.
  std::vector<K> keys = {0, 1, K(top / 2), K(top - 1), top, 7, K(top / 3)};
  std::vector<K> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  for (K k : shuffled) m.newMember(Kiv::make<E>(k).ptr());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keysOf(m), keys);
  for (K k : keys) EXPECT_NE(m.find(k), nullptr);
  EXPECT_FALSE(m.iterator().hasBookmark());
  EXPECT_EQ(m.iterator(K(top - 1))->key, K(top - 1));
  checkRbTree(m);
}

// --- reference models -------------------------------------------------------

using HashMapModel = LeakChecked;

TEST_F(HashMapModel, RandomOperationsMatchASortedModel) {
  std::mt19937 rng(20240611);
  // A key pool with many equal hashes, equal top bits of r, equal ids under
  // different hashes, and the empty key.
  std::vector<HKey> pool{HKey{}};
  // Ids repeat every 150, so the same id turns up under several hashes. Of the hash kinds, one has
  // four values and so makes long runs of equal hashes, and one fixes the low byte, which becomes
  // the top byte of r and crowds one bucket.
  for (U32 i = 1; i < 500; ++i) {
    U32 const id = i % 150;
    U32 h;
    switch (rng() % 3) {
      case 0:
        h = rng() % 4;
        break;
      case 1:
        h = (rng() << 8) | 0x5A;
        break;
      default:
        h = rng();
    }
    pool.push_back({h, id});
  }
  std::sort(pool.begin(), pool.end());
  // The model can hold a key once while the hash map would take duplicates, so the pool must not
  // contain the same key twice. unique removes only neighbours, hence the sort before it.
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());

  HMap m;
  std::map<HOrder, Ptr<HElem>> model;
  auto pick = [&] { return pool[rng() % pool.size()]; };
  auto at = [&](auto pos) {
    return pos == model.end() ? nullptr : pos->second.ptr();
  };
  // Plain, or insert-or-find: one search that finds the key or leaves the
  // place to link it, sometimes taken before another insertion or a
  // deletion made it stale.
  auto insert = [&](HKey const& k) {
    U32 const how = rng() % 4;
    if (how == 0) {
      // The hash map would accept a second equal element and the model would overwrite its own, so
      // present keys are skipped.
      if (model.count(order(k))) return;
      auto e = Kiv::make<HElem>(k);
      m.newMember(e.ptr());
      model[order(k)] = e;
      return;
    }
    HMap::Place place;
    HElem* found = m.find(k, &place);
    auto const was = model.find(order(k));
    ASSERT_EQ(found, at(was));
    if (found) return;
    // Makes place stale in one of four cases. If the other key is free it is inserted, otherwise
    // the model's first element is deleted. k itself is excluded, since inserting it here would
    // make the insertion below a duplicate.
    if (how == 1) {
      HKey const other = pick();
      if (!(other == k) && !model.count(order(other))) {
        auto o = Kiv::make<HElem>(other);
        m.newMember(o.ptr());
        model[order(other)] = o;
      } else if (!model.empty() && !(other == k)) {
        auto victim = model.begin();
        ASSERT_EQ(m.deleteMember(victim->second.ptr()), victim->second);
        model.erase(victim);
      }
    }
    auto e = Kiv::make<HElem>(k);
    // Whether place is fresh or stale, the element must end up where the order puts it. The
    // structure check after the step verifies this.
    m.newMember(e.ptr(), place);
    model[order(k)] = e;
  };
  auto erase = [&](HKey const& k) {
    // The model supplies the very object to delete, because deleteMember goes by identity and not
    // by key.
    auto found = model.find(order(k));
    if (found == model.end()) return;
    ASSERT_EQ(m.deleteMember(found->second.ptr()), found->second);
    model.erase(found);
  };

  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // Out of 20 values, 7 insert and 4 erase, so the map tends to fill. The last four, 16 to 19,
    // start a walk.
    switch (U32 const op = rng() % 20; op) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        insert(pick());
        break;
      case 7:
      case 8:
      case 9:
      case 10:
        erase(pick());
        break;
      case 11:
      case 12: {
        HKey const k = pick();
        ASSERT_EQ(m.find(k), at(model.find(order(k))));
        break;
      }
      case 13: {
        std::vector<HKey> expect;
        for (auto const& [o, e] : model) expect.push_back(o.second);
        ASSERT_EQ(keysOf(m), expect);
        break;
      }
      case 14: {
        HKey const k = pick();
        auto it = m.iterator(k);
        ASSERT_EQ(it.ptr(), at(model.lower_bound(order(k))));
        break;
      }
      case 15:
        // Emptying happens in about one step of 200, roughly 20 times in the run, so the map has
        // time to grow in between.
        if (rng() % 10 == 0) {
          m.deleteAll();
          model.clear();
        } else if (rng() % 4 == 0) {
          // Growth toward a count, true or not, splits chains many ways.
          m.expect(rng() % 20000);
        }
        break;
      default: {
        // Walk while changing the map: the next element is always the
        // model's first after the current key.
        auto it = m.iterator();
        ASSERT_EQ(it.ptr(), at(model.begin()));
        while (it) {
          ASSERT_EQ(it.hasBookmark(), !(it->key == HKey{}));
          // Copied before the map changes and before the iterator moves, because the check after
          // the advance needs the key that was left behind.
          HKey const cur = it->key;
          switch (rng() % 6) {
            case 0:
              erase(cur);
              break;
            case 1:
              insert(pick());
              break;
            case 2:
              erase(pick());
              break;
            default:
              break;
          }
          ++it;
          // The model is asked after the change, so a new key just ahead must be met and an erased
          // one skipped. Keys strictly increase and the pool is finite, so the walk ends despite
          // the insertions.
          ASSERT_EQ(it.ptr(), at(model.upper_bound(order(cur))));
        }
      }
    }
    ASSERT_EQ(m.count(), model.size());
    checkHashStructure(m);
    if (HasFatalFailure()) return;
  }
}

using RbTreeMapModel = LeakChecked;

TEST_F(RbTreeMapModel, RandomOperationsMatchAnOrderedModel) {
  std::mt19937 rng(977);
  TMap m;
  std::map<U32, Ptr<TElem>> model;
  auto pick = [&] { return static_cast<U32>(rng() % 600); };
  auto insert = [&](U32 k) {
    auto e = Kiv::make<TElem>(k);
    Ptr<TElem> old = m.newMember(e.ptr());
    // Looked up before the model is updated below, while it still names the element that the tree
    // should have replaced and returned.
    auto found = model.find(k);
    ASSERT_EQ(old, found == model.end() ? nullptr : found->second.ptr());
    if (old) {
      ASSERT_EQ(old->link.word, 0u);
    }
    model[k] = e;
  };
  auto erase = [&](U32 k) {
    auto found = model.find(k);
    if (found == model.end()) {
      // Deleting needs an element, so for a key the model lacks the test checks instead that the
      // tree lacks it too.
      ASSERT_EQ(m.find(k), nullptr);
      return;
    }
    ASSERT_EQ(m.deleteMember(found->second.ptr()), found->second);
    model.erase(found);
  };
  auto at = [&](auto pos) {
    return pos == model.end() ? nullptr : pos->second.ptr();
  };

  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    switch (U32 const op = rng() % 20; op) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        insert(pick());
        break;
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
        erase(pick());
        break;
      case 12:
      case 13: {
        U32 const k = pick();
        ASSERT_EQ(m.find(k), at(model.find(k)));
        break;
      }
      case 14: {
        std::vector<U32> expect;
        for (auto const& [k, e] : model) expect.push_back(k);
        ASSERT_EQ(keysOf(m), expect);
        break;
      }
      case 15: {
        U32 const k = pick();
        ASSERT_EQ(m.iterator(k).ptr(), at(model.lower_bound(k)));
        break;
      }
      case 16:
        if (rng() % 10 == 0) {
          m.deleteAll();
          model.clear();
        }
        break;
      default: {
        auto it = m.iterator();
        ASSERT_EQ(it.ptr(), at(model.begin()));
        while (it) {
          ASSERT_EQ(it.hasBookmark(), it->key != 0);
          U32 const cur = it->key;
          switch (rng() % 7) {
            case 0:
              erase(cur);
              break;
            case 1:
              insert(pick());
              break;
            case 2:
              erase(pick());
              break;
            case 3:
              insert(cur);  // replaces the current element
              break;
            default:
              break;
          }
          ++it;
          // After the current element was replaced, the iterator stands on one that has left the
          // tree. It must go on to the next greater key and not visit the replacement.
          ASSERT_EQ(it.ptr(), at(model.upper_bound(cur)));
        }
      }
    }
    ASSERT_EQ(m.count(), model.size());
    checkRbTree(m);
    // Tests for any failure, not just fatal ones, because checkRbTree reports with EXPECT. The run
    // stops at the first broken tree.
    if (HasFailure()) return;
  }
}

}  // namespace
