/*
 * Maps entity ids to slots, each holding a counted StreamAdapter or a bare Entity. Odd ids go by
 * sequence number into one of two arrays, chosen by bit 1; even ids, and odd ones too far ahead of
 * the arrays, go into a hash map. count_ is the number of filled slots and also bounds how far the
 * arrays may grow, so each change to a slot must keep it exact.
 */
#include "Kiv/ReactorTable.h"

#include <algorithm>

#include "Kiv/Entity.h"
#include "Kiv/StreamAdapter.h"

namespace Kiv {
namespace NboAttrLog {

ReactorTable::ReactorTable() = default;
ReactorTable::~ReactorTable() = default;

ReactorTable::ReactorTable(ReactorTable&& o) noexcept
    : sparse_(std::move(o.sparse_)), count_(o.count_) {
  dense_[0] = std::move(o.dense_[0]);
  dense_[1] = std::move(o.dense_[1]);
  o.dense_[0].clear();
  o.dense_[1].clear();
  o.sparse_.clear();
  o.count_ = 0;
}

// The slot must be filled: an empty one would be taken for an adapter. The bare id is cleared
// before the reference is dropped, since that may destroy the entity.
void ReactorTable::Slot::reset() {
  if (Entity* e = bare()) {
    // A member is bare on one connection at most: the id it keeps is this.
    e->kivBareIdIs(0);
    e->deleteRef();
  } else {
    adapter()->deleteRef();
  }
  p_ = nullptr;
}

void ReactorTable::Slot::adapterIs(Ptr<StreamAdapter> sa) {
  if (p_) reset();
  p_ = reinterpret_cast<char*>(sa.release());
}

void ReactorTable::Slot::bareIs(Ptr<Entity> e) {
  if (p_) reset();
  // The slot takes over the reference, and the added 1 marks the pointer as a bare entity, so it
  // must be taken off before use.
  if (e) p_ = reinterpret_cast<char*>(e.release()) + 1;
}

Ptr<StreamAdapter> ReactorTable::Slot::adapterTaken() {
  if (tagged()) {
    reset();
    return {};
  }
  return Ptr<StreamAdapter>::adopt(
      reinterpret_cast<StreamAdapter*>(std::exchange(p_, nullptr)));
}

ReactorTable::Slot const* ReactorTable::sparseFind(EntityId id) const {
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &it->second;
}

// Id 13 (binary 1101) is odd, has side 0 and sequence 3. Returns null when the map must hold the
// id: a single huge id cannot force a huge array, because the bound follows count_.
ReactorTable::Slot* ReactorTable::denseSlot(EntityId id) {
  U64 const v = id.value();
  if (!(v & 1)) return nullptr;
  U32 const side = (v >> 1) & 1;
  U64 const seq = v >> 2;
  auto& t = dense_[side];
  if (seq < t.size()) return &t[seq];
  if (seq >= kMinSlots + 2 * U64{count_}) return nullptr;
  t.resize(std::max<U64>(
      seq + 1, std::min<U64>(2 * t.size(), kMinSlots + 2 * U64{count_})));
  // What the map held of this side within the new bound moves in.
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    U64 const w = it->first.value();
    if (((w >> 1) & 1) == side && (w >> 2) < t.size()) {
      t[w >> 2] = std::move(it->second);
      it = sparse_.erase(it);
    } else {
      ++it;
    }
  }
  return &t[seq];
}

ReactorTable::Slot& ReactorTable::slotFor(EntityId id) {
  Slot* slot = denseSlot(id);
  if (!slot) slot = &sparse_[id];
  // Counts the slot before it is filled, so callers must store something non-null; set and bareIs
  // test for that first.
  if (!*slot) ++count_;
  return *slot;
}

void ReactorTable::set(EntityId id, Ptr<StreamAdapter> sa) {
  if (sa) slotFor(id).adapterIs(std::move(sa));
}

void ReactorTable::bareIs(EntityId id, Ptr<Entity> e) {
  if (e) slotFor(id).bareIs(std::move(e));
}

ReactorTable::Slot ReactorTable::erase(EntityId id) {
  U64 const v = id.value();
  Slot had;
  if (v & 1) {
    auto& t = dense_[(v >> 1) & 1];
    if ((v >> 2) < t.size()) had = std::move(t[v >> 2]);
  }
  if (!had) {
    auto it = sparse_.find(id);
    if (it == sparse_.end()) return {};
    had = std::move(it->second);
    sparse_.erase(it);
  }
  if (had) --count_;
  return had;
}

void ReactorTable::bareRelease() {
  for (auto& t : dense_)
    for (Slot& s : t)
      if (s.bare()) {
        s = Slot();
        --count_;
      }
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    if (it->second.bare()) {
      it = sparse_.erase(it);
      --count_;
    } else {
      ++it;
    }
  }
}

}  // namespace NboAttrLog
}  // namespace Kiv
