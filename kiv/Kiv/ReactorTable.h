// The stream adapters of one connection by entity id.
//
// An id is (seq << 2) | side << 1 | 1, and each end hands out its seq from 1
// up, so the adapters of each side sit in a table indexed by seq: a lookup
// is a bounds test and a load, with no hashing and no node per adapter. A
// peer may name any id, so an id far past what its side's table holds (more
// than a few times the adapters registered) goes to a map instead: no id
// can make the table larger than a small multiple of what it holds.
#pragma once

#include <unordered_map>
#include <vector>

#include "Kiv/NboAttrLog.h"
#include "Kiv/Ptr.h"

namespace Kiv {

class StreamAdapter;

namespace NboAttrLog {

class KIV_EXPORT ReactorTable {
 public:
  // A side's table grows to this many slots whatever it holds.
  static constexpr U64 kMinSlots = 1024;

  ReactorTable();
  ~ReactorTable();
  ReactorTable(ReactorTable const&) = delete;
  ReactorTable& operator=(ReactorTable const&) = delete;
  ReactorTable(ReactorTable&& o) noexcept;
  ReactorTable& operator=(ReactorTable&&) = delete;

  StreamAdapter* find(EntityId id) const {
    U64 const v = id.value();
    if (v & 1) {
      auto const& t = dense_[(v >> 1) & 1];
      if ((v >> 2) < t.size()) return t[v >> 2].ptr();
    }
    return sparse_.empty() ? nullptr : sparseFind(id);
  }
  // Registers sa (not null) under id, replacing what id had.
  void set(EntityId id, Ptr<StreamAdapter> sa);
  // Unregisters id; returns what it had.
  Ptr<StreamAdapter> erase(EntityId id);
  std::size_t size() const { return count_; }
  // The slots of both sides' tables, used or not.
  std::size_t slots() const { return dense_[0].size() + dense_[1].size(); }
  bool empty() const { return count_ == 0; }
  // Every adapter, by side and seq, then those of the map.
  template <class F>
  void forEach(F&& f) const {
    for (auto const& t : dense_)
      for (U64 seq = 0; seq < t.size(); ++seq)
        if (t[seq])
          f(EntityId((seq << 2) | (&t == &dense_[1] ? 2u : 0u) | 1), t[seq]);
    for (auto const& [id, sa] : sparse_) f(id, sa);
  }

 private:
  StreamAdapter* sparseFind(EntityId id) const;
  // The slot of id in its side's table, grown when the bound allows.
  Ptr<StreamAdapter>* denseSlot(EntityId id);

  std::vector<Ptr<StreamAdapter>> dense_[2];
  std::unordered_map<EntityId, Ptr<StreamAdapter>> sparse_;
  std::size_t count_ = 0;
};

}  // namespace NboAttrLog
}  // namespace Kiv
