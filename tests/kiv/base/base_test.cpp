// Reference word, counted pointers, strings and exceptions.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Kiv/Exception.h"
#include "Kiv/Ptr.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/String.h"

namespace {

struct Counted : Kiv::PtrInterface {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(PtrInterface, FreshObjectHoldsOneReferenceAndDiesWithTheLast) {
  int destroyed = 0;
  auto p = Kiv::make<Counted>(&destroyed);
  EXPECT_EQ(p->references(), 1u);
  {
    Kiv::Ptr<Counted> q = p;
    EXPECT_EQ(p->references(), 2u);
  }
  EXPECT_EQ(p->references(), 1u);
  p = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(PtrInterface, StateBitsDoNotCountButBit30Does) {
  int destroyed = 0;
  auto* raw = new Counted(&destroyed);
  raw->hasNotificationActiveIs(true);
  raw->kivMarkedForDeletionIs(true);
  EXPECT_EQ(raw->referenceWord(), 0xA0000001u);
  EXPECT_EQ(raw->references(), 1u);
  raw->deleteRef();  // bits 29 and 31 lie outside the zero mask
  EXPECT_EQ(destroyed, 1);
}

TEST(PtrInterface, NondestructingSurvivesReleaseUntilCleared) {
  int destroyed = 0;
  auto* raw = new Counted(&destroyed);
  raw->isNondestructingIs(true);
  EXPECT_TRUE(raw->isNondestructing());
  EXPECT_EQ(raw->referenceWord() >> 24, 0x1Fu);
  raw->deleteRef();
  EXPECT_EQ(destroyed, 0);
  raw->isNondestructingIs(true);  // already: no second bias
  raw->isNondestructingIs(false);
  EXPECT_EQ(destroyed, 1);
}

TEST(PtrInterface, ReferencesTakenDuringDestructionDoNotDestroyTwice) {
  struct SelfRef : Kiv::PtrInterface {
    explicit SelfRef(int* d) : d_(d) {}
    ~SelfRef() override {
      Kiv::Ptr<SelfRef> tmp(this);  // count 0 -> 1 -> 0 while destroying
      ++*d_;
    }
    int* d_;
  };
  int destroyed = 0;
  Kiv::make<SelfRef>(&destroyed);
  EXPECT_EQ(destroyed, 1);
}

TEST(PtrInterface, ThreadSafeSwitchMakesConcurrentCountsExact) {
  Kiv::VFPtrInterface::enableThreadSafePointers = true;
  int destroyed = 0;
  auto p = Kiv::make<Counted>(&destroyed);
  constexpr int kThreads = 8, kIters = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) p->newRef();
      for (int i = 0; i < kIters / 2; ++i) p->deleteRef();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->references(), 1u + kThreads * (kIters - kIters / 2));
  for (int i = 0; i < kThreads * (kIters - kIters / 2); ++i) p->deleteRef();
  EXPECT_EQ(p->references(), 1u);
  p = nullptr;
  EXPECT_EQ(destroyed, 1);
  Kiv::VFPtrInterface::enableThreadSafePointers = false;
}

TEST(ValidPtr, NullRaisesRangeException) {
  try {
    Kiv::ValidPtr<Counted> v(static_cast<Counted*>(nullptr));
    FAIL();
  } catch (Kiv::RangeException const& e) {
    EXPECT_STREQ(e.what(), "null ValidPtr");
    EXPECT_TRUE(e.hasId(Kiv::Exception::kRange));
  }
}

TEST(String, SharedDataContentEqualityAndOrder) {
  Kiv::String8 a("abc"), b = a, c(std::string("abc")), d("abd");
  EXPECT_EQ(a.data(), b.data());
  EXPECT_NE(a.data(), c.data());
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_TRUE(a < d);
  EXPECT_FALSE(d < a);
  EXPECT_EQ(Kiv::String8(), Kiv::String8(""));
  EXPECT_TRUE(Kiv::String8() < a);
  EXPECT_EQ(Kiv::String8(std::string_view("a\0b", 3)).size(), 3u);
  Kiv::Name n(a);
  EXPECT_EQ(n.data(), a.data());
}

TEST(String, HashSpreadsLowBitsOfSimilarKeys) {
  // Keys that differ in one character must not pile into a few low-bit
  // buckets: 4096 such keys over 256 buckets stay close to uniform.
  std::vector<int> buckets(256);
  for (int i = 0; i < 4096; ++i)
    ++buckets[Kiv::String8("pkg-" + std::to_string(i)).hash() & 255];
  for (int n : buckets) {
    EXPECT_GT(n, 2);
    EXPECT_LT(n, 40);
  }
}

// The hash orders every string-keyed map's iteration, so its values are
// part of what users see: pinned for a few keys.
TEST(String, HashKeepsItsValues) {
  struct Case {
    char const* text;
    Kiv::U32 hash;
  };
  Case const cases[] = {
      {"", 0xba992926u},
      {"a", 0xa9bece5bu},
      {"abc", 0x27cbc5bdu},
      {"pkg-500", 0x98cc14dbu},
      {"extension-123456.rpm", 0x85e80288u},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Kiv::String8::hashOf(c.text), c.hash);
    EXPECT_EQ(Kiv::Name(c.text).hash(), c.hash);
  }
}

TEST(String, PositionIterator) {
  Kiv::String8 s("xy");
  auto it = s.begin();
  EXPECT_EQ(*it, 'x');
  ++it;
  EXPECT_EQ(it.position(), 1u);
  EXPECT_EQ(it.rest(s.end()), "y");
  ++it;
  EXPECT_TRUE(it == s.end());
  EXPECT_TRUE(it.atEnd());
}

TEST(ScopeExit, RunsOnReturnAndOnThrowButNotOnceReleased) {
  int runs = 0;
  {
    Kiv::ScopeExit g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    Kiv::ScopeExit g([&] { ++runs; });
    throw std::runtime_error("unwind");
  } catch (std::runtime_error const&) {
  }
  EXPECT_EQ(runs, 2);
  {
    Kiv::ScopeExit g([&] { ++runs; });
    g.release();
  }
  EXPECT_EQ(runs, 2);
}

TEST(Expect, MarksExceptionsOfItsIdAsExpected) {
  auto thrown = [](Kiv::Exception::Id scope) {
    Kiv::Expect e(scope);
    try {
      Kiv::throwRangeException("r");
    } catch (Kiv::Exception const& ex) {
      return ex.isExpected();
    }
    return false;
  };
  EXPECT_TRUE(thrown(Kiv::Exception::kRange));
  EXPECT_FALSE(thrown(Kiv::Exception::kNameInUse));
  auto before = Kiv::Exception::unexpectedCount();
  EXPECT_FALSE(thrown(Kiv::Exception::kNone));
  EXPECT_EQ(Kiv::Exception::unexpectedCount(), before + 1);
  EXPECT_TRUE(Kiv::RangeException("x", {}).ids().empty());
}

TEST(Exception, ThrowFunctionsCarryTheirClassAndMessage) {
  EXPECT_THROW(Kiv::throwNameInUseException("n"), Kiv::NameInUseException);
  EXPECT_THROW(Kiv::throwInternalException("i"), Kiv::InternalException);
  try {
    Kiv::throwNameInUseException("in use");
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "in use");
  }
}

}  // namespace
