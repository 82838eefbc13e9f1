// The stream adapters of one connection by entity id.
//
// An id is (seq << 2) | side << 1 | 1, and each end hands out its seq from 1
// up, so the adapters of each side sit in a table indexed by seq: a lookup
// is a bounds test and a load, with no hashing and no node per adapter. A
// peer may name any id, so an id far past what its side's table holds (more
// than a few times the adapters registered) goes to a map instead: no id
// can make the table larger than a small multiple of what it holds.
//
// A slot holds an adapter or, for a member that has none yet, the member
// itself: the demultiplexer makes the adapter when something needs it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kiv/NboAttrLog.h"
#include "Kiv/Ptr.h"

namespace Kiv {

class Entity;
class StreamAdapter;

namespace NboAttrLog {

class KIV_EXPORT ReactorTable {
 public:
  // One counted pointer: an adapter, or a bare entity one byte past its
  // start (both are at least word aligned, so the low bit tells them apart).
  class KIV_EXPORT Slot {
   public:
    Slot() = default;
    ~Slot() {
      if (p_) reset();
    }
    Slot(Slot&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        if (p_) reset();
        p_ = std::exchange(o.p_, nullptr);
      }
      return *this;
    }
    explicit operator bool() const { return p_ != nullptr; }
    StreamAdapter* adapter() const {
      return tagged() ? nullptr : reinterpret_cast<StreamAdapter*>(p_);
    }
    Entity* bare() const {
      return tagged() ? reinterpret_cast<Entity*>(p_ - 1) : nullptr;
    }
    void adapterIs(Ptr<StreamAdapter> sa);
    void bareIs(Ptr<Entity> e);
    // The adapter, moved out; a bare entity is released.
    Ptr<StreamAdapter> adapterTaken();

   private:
    bool tagged() const { return reinterpret_cast<std::uintptr_t>(p_) & 1; }
    void reset();
    char* p_ = nullptr;
  };

  // A side's table grows to this many slots whatever it holds.
  static constexpr U64 kMinSlots = 1024;

  ReactorTable();
  ~ReactorTable();
  ReactorTable(ReactorTable const&) = delete;
  ReactorTable& operator=(ReactorTable const&) = delete;
  ReactorTable(ReactorTable&& o) noexcept;
  ReactorTable& operator=(ReactorTable&&) = delete;

  // The slot of id; null or empty when id has none.
  Slot const* slot(EntityId id) const {
    U64 const v = id.value();
    if (v & 1) {
      auto const& t = dense_[(v >> 1) & 1];
      if ((v >> 2) < t.size()) return &t[v >> 2];
    }
    return sparse_.empty() ? nullptr : sparseFind(id);
  }
  // The adapter under id; null for none or a bare member.
  StreamAdapter* find(EntityId id) const {
    Slot const* s = slot(id);
    return s ? s->adapter() : nullptr;
  }
  bool has(EntityId id) const {
    Slot const* s = slot(id);
    return s && *s;
  }
  // Registers sa (not null) under id, replacing what id had.
  void set(EntityId id, Ptr<StreamAdapter> sa);
  // Registers a member without adapter (not null) under id.
  void bareIs(EntityId id, Ptr<Entity> e);
  // Unregisters id; returns what it had.
  Slot erase(EntityId id);
  // Lets go of every member held bare (each forgets its id here).
  void bareRelease();
  std::size_t size() const { return count_; }
  // The slots of both sides' tables, used or not.
  std::size_t slots() const { return dense_[0].size() + dense_[1].size(); }
  bool empty() const { return count_ == 0; }
  // Every adapter, by side and seq, then those of the map; bare members
  // are skipped.
  template <class F>
  void forEach(F&& f) const {
    for (auto const& t : dense_)
      for (U64 seq = 0; seq < t.size(); ++seq)
        if (StreamAdapter* sa = t[seq].adapter())
          f(EntityId((seq << 2) | (&t == &dense_[1] ? 2u : 0u) | 1), sa);
    for (auto const& [id, s] : sparse_)
      if (StreamAdapter* sa = s.adapter()) f(id, sa);
  }

 private:
  Slot const* sparseFind(EntityId id) const;
  // The slot of id in its side's table, grown when the bound allows.
  Slot* denseSlot(EntityId id);
  Slot& slotFor(EntityId id);

  std::vector<Slot> dense_[2];
  std::unordered_map<EntityId, Slot> sparse_;
  std::size_t count_ = 0;
};

}  // namespace NboAttrLog
}  // namespace Kiv
