// Reference word, counted pointers, strings and exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kiv/Exception.h"
#include "Kiv/Ptr.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/String.h"
#include "tests/support/counting_new.h"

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
  // Reads of the count race with the changes too: they must be atomic
  // loads (what ThreadSanitizer checks here), and never see it gone.
  bool sawZero = false;
  threads.emplace_back([&] {
    for (int i = 0; i < kIters; ++i) sawZero |= p->references() == 0;
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sawZero);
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

// Strings placed in one room live by their own counts: each stays whole
// while any copy of it lives, whatever went before it (the room, the
// block's other strings), and the block goes with the last. Blocks freed
// are refilled with garbage, so a string whose block went too early reads
// wrong even without a sanitizer; every block is given back at the end.
// EXTMGR_SEED=n replays one seed.
TEST(StringRoom, PlacedStringsLiveByTheirOwnCounts) {
  unsigned first = 1, last = 200;
  if (char const* s = std::getenv("EXTMGR_SEED"))
    first = last = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  for (unsigned seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto const heldBefore = countingnew::held();
    {
      // Any bytes: non-UTF-8 and NUL included; lengths around the units.
      std::vector<std::string> texts(1 + rng() % 6);
      Kiv::U32 need = 0;
      for (auto& t : texts) {
        t.resize(rng() % 4 == 0 ? 0 : rng() % 90);
        for (char& c : t) c = static_cast<char>(rng());
        if (!t.empty()) need += Kiv::StringRoom::bytesFor(t.size());
      }
      auto room = std::make_unique<Kiv::StringRoom>(need);
      std::vector<std::pair<Kiv::String8, std::string>> held;
      for (auto const& t : texts) {
        Kiv::String8 s = room->string(t);
        ASSERT_EQ(s.view(), t);
        ASSERT_EQ(s.c_str()[s.size()], '\0');
        // Sized exactly, the room takes every non-empty string.
        ASSERT_EQ(s.data() ? s.data()->roomUnits() != 0 : false, !t.empty());
        if (rng() % 2) {
          ASSERT_EQ(s.hash(), Kiv::String8::hashOf(t));
        }
        held.emplace_back(s, t);
        if (rng() % 3 == 0) held.emplace_back(s, t);  // a counted copy
      }
      ASSERT_EQ(room->free(), 0u);
      std::shuffle(held.begin(), held.end(), rng);
      // The room goes at a random point among the strings.
      std::size_t const roomAt = rng() % (held.size() + 1);
      for (std::size_t i = 0; i <= held.size(); ++i) {
        if (i == roomAt) room.reset();
        if (i == held.size()) break;
        held[i].first = Kiv::String8();
        std::vector<std::unique_ptr<char[]>> junk;
        for (int k = 0; k < 8; ++k) {
          junk.emplace_back(new char[8 + rng() % 200]);
          std::memset(junk.back().get(), 0x5A, 8);
        }
        for (std::size_t j = i + 1; j < held.size(); ++j) {
          ASSERT_EQ(held[j].first.view(), held[j].second) << j;
          ASSERT_EQ(held[j].first.hash(), Kiv::String8::hashOf(held[j].second));
        }
      }
    }
    ASSERT_EQ(countingnew::held(), heldBefore) << "a block was kept";
  }
}

// What a room does not place is made on the heap and works the same.
TEST(StringRoom, WhatDoesNotFitGoesToTheHeap) {
  struct Case {
    char const* what;
    Kiv::U32 room;
    std::size_t size;
    bool placed;
  };
  Kiv::U32 const ten = Kiv::StringRoom::bytesFor(10);
  Case const cases[] = {
      {"no room", 0, 10, false},
      {"exact", ten, 10, true},
      {"longer than the room", ten, ten, false},
      {"empty string", ten, 0, false},
      {"beyond the largest block", ~Kiv::U32{0}, 2000, false},
      {"largest block", ~Kiv::U32{0}, Kiv::StringRoom::kMaxBytes - 30, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Kiv::String8 s;
    std::string const text(c.size, '\xff');
    {
      Kiv::StringRoom room(c.room);
      s = room.string(text);
    }
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(s.data() && s.data()->roomUnits() != 0, c.placed);
    Kiv::String8 copy = s;
    s = Kiv::String8();
    EXPECT_EQ(copy.view(), text);
  }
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
