// The table of a connection's stream adapters by entity id, against a
// std::map over seeded random sequences (EXTMGR_SEED=n replays one), and
// its bound: ids a peer invents cannot make it large.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Kiv/ReactorTable.h"
#include "Kiv/StreamAdapter.h"
#include "tests/support/seeds.h"

namespace {

using Kiv::EntityId;
using Kiv::Ptr;
using Kiv::StreamAdapter;
using Kiv::U32;
using Kiv::U64;
using Kiv::NboAttrLog::ReactorTable;

EntityId idOf(U64 seq, U32 side) {
  return EntityId((seq << 2) | side << 1 | 1);
}

// Ids as both ends and a hostile peer make them: dense runs of both sides,
// ids far out, unassigned ones.
EntityId randomId(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return EntityId(rng() & ~U64{1});  // unassigned
    case 1:
      return EntityId(rng() | 1);  // anywhere
    case 2:
      return idOf(ReactorTable::kMinSlots + rng() % 5000, rng() & 1);
    default:
      return idOf(rng() % 3000, rng() & 1);
  }
}

// What a slot holds: an adapter, or a member entity that has none yet.
using Held = std::pair<StreamAdapter*, Kiv::Entity*>;

Held heldBy(ReactorTable::Slot const* s) {
  return s ? Held(s->adapter(), s->bare()) : Held();
}

std::map<U64, StreamAdapter*> contents(ReactorTable const& t) {
  std::map<U64, StreamAdapter*> m;
  t.forEach([&](EntityId id, StreamAdapter* sa) {
    EXPECT_TRUE(m.emplace(id.value(), sa).second) << id.value();
  });
  return m;
}

// The adapters of the reference, which is what forEach visits.
std::map<U64, StreamAdapter*> adapters(std::map<U64, Held> const& ref) {
  std::map<U64, StreamAdapter*> m;
  for (auto const& [id, h] : ref)
    if (h.first) m.emplace(id, h.first);
  return m;
}

TEST(ReactorTable, FollowsAMapOverRandomSequences) {
  std::vector<Ptr<StreamAdapter>> pool;
  std::vector<Ptr<Kiv::Entity>> bare;
  bare.reserve(16);
  for (int i = 0; i < 16; ++i) pool.push_back(Kiv::make<StreamAdapter>());
  for (int i = 0; i < 16; ++i)
    bare.push_back(Kiv::make<Kiv::Entity>(Kiv::Name("m" + std::to_string(i))));
  seeds::forEach(1000, 40, [&](U32 seed, U32) {
    std::mt19937_64 rng(seed);
    ReactorTable t;
    std::map<U64, Held> ref;
    std::vector<EntityId> used;
    for (int step = 0; step < 4000; ++step) {
      // Mostly registrations early, then as many removals.
      bool const add = used.empty() || rng() % 100 < (step < 2000 ? 70u : 35u);
      EntityId const id =
          add || rng() % 4 == 0 ? randomId(rng) : used[rng() % used.size()];
      if (add && rng() % 3 == 0) {
        Kiv::Entity* e = bare[rng() % bare.size()].ptr();
        t.bareIs(id, Ptr<Kiv::Entity>(e));
        ref[id.value()] = Held(nullptr, e);
        used.push_back(id);
      } else if (add) {
        StreamAdapter* sa = pool[rng() % pool.size()].ptr();
        t.set(id, Ptr<StreamAdapter>(sa));
        ref[id.value()] = Held(sa, nullptr);
        used.push_back(id);
      } else {
        ReactorTable::Slot had = t.erase(id);
        auto it = ref.find(id.value());
        ASSERT_EQ(heldBy(&had), it == ref.end() ? Held() : it->second);
        if (it != ref.end()) ref.erase(it);
      }
      auto it = ref.find(id.value());
      ASSERT_EQ(heldBy(t.slot(id)), it == ref.end() ? Held() : it->second)
          << "step " << step << " id " << id.value();
      ASSERT_EQ(t.has(id), it != ref.end());
      ASSERT_EQ(t.size(), ref.size());
      if (step % 500 == 0) {
        ASSERT_EQ(contents(t), adapters(ref)) << "step " << step;
      }
    }
    ASSERT_EQ(contents(t), adapters(ref));
    ReactorTable moved(std::move(t));
    EXPECT_EQ(contents(moved), adapters(ref));
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.find(used.front()), nullptr);
  });
  // Every count the tables took went back.
  for (auto const& sa : pool) EXPECT_EQ(sa->references(), 1u);
  for (auto const& e : bare) EXPECT_EQ(e->references(), 1u);
}

// However far out a peer's ids lie, the tables stay within a small multiple
// of what they hold.
TEST(ReactorTable, IdsFarOutDoNotGrowTheTables) {
  auto sa = Kiv::make<StreamAdapter>();
  std::mt19937_64 rng(7);
  ReactorTable t;
  for (U32 i = 0; i < 2000; ++i) {
    EntityId const id = i % 2 ? EntityId(rng() | 1) : idOf(U64{1} << 40 | i, 1);
    t.set(id, sa);
    ASSERT_EQ(t.find(id), sa.ptr());
    ASSERT_LE(t.slots(), 2 * (ReactorTable::kMinSlots + 2 * t.size()));
  }
  // A dense run of the peer's own side still gets its table.
  for (U64 seq = 1; seq <= 3000; ++seq) t.set(idOf(seq, 0), sa);
  EXPECT_GE(t.slots(), 3000u);
  EXPECT_LE(t.slots(), 2 * (ReactorTable::kMinSlots + 2 * t.size()));
}

}  // namespace
