// The notifiee list of an entity, its snapshot, and the notification pass.
#pragma once

#include <vector>

#include "Kiv/Entity.h"
#include "Kiv/Export.h"

namespace Kiv {

class BaseCollection {
 public:
  U32 version() const { return version_; }
  U32 count() const { return count_; }

 protected:
  BaseCollection() = default;
  ~BaseCollection() = default;
  void changed(int delta) {
    ++version_;
    count_ += static_cast<U32>(delta);
  }
  U32 version_ = 0;
  U32 count_ = 0;
};

class BaseRefCollection : public BaseCollection {};

// Singly linked, uncounted list of entity notifiees: being on the list keeps
// nobody alive. Every insertion and removal bumps the version.
class KIV_EXPORT ListRawGeneric : public BaseRefCollection {
 public:
  using Element = Entity::NotifieeConst;

  ListRawGeneric() = default;
  ListRawGeneric(ListRawGeneric const&) = delete;
  ListRawGeneric& operator=(ListRawGeneric const&) = delete;
  // Unlinks every element without calling it. Weak elements hold no count on
  // the notifier that is going away, so their notifier pointer is forgotten:
  // left set, it would dangle.
  ~ListRawGeneric();

  Element* head() const { return head_; }
  Element* tail() const { return tail_; }

  void pushFront(Element* e);
  void pushBack(Element* e);
  // Stream adapters go to the front, everything else to the back.
  void insertByPlacement(Element* e);
  // False when e was not on the list.
  bool remove(Element* e);

  // Runs `call(ctx, notifiee)` on a snapshot of the list: see
  // notificationPass below.
  void notify(AttributeId aid, void (*call)(void* ctx, Element& n),
              void* ctx) const;

 private:
  Element* head_ = nullptr;
  Element* tail_ = nullptr;
};

template <class T>
class ListRaw : public ListRawGeneric {
 public:
  T* head() const { return static_cast<T*>(ListRawGeneric::head()); }

  // The notification pass over this list with a callable taking T&.
  template <class F>
  void notify(AttributeId aid, F&& f) const {
    ListRawGeneric::notify(
        aid,
        [](void* ctx, Element& n) {
          (*static_cast<F*>(ctx))(static_cast<T&>(n));
        },
        &f);
  }
};

// Counted copy of a list, taken once so that callbacks may edit the list.
class KIV_EXPORT SnapshotIteratorGeneric {
 public:
  explicit SnapshotIteratorGeneric(ListRawGeneric const& list);

  bool atEnd() const { return pos_ >= slots_.size(); }
  Entity::NotifieeConst* current() const { return slots_[pos_].ptr(); }
  // Releases the current slot and moves on.
  void releaseAndAdvance() { slots_[pos_++] = nullptr; }
  std::size_t size() const { return slots_.size(); }
  std::size_t capacity() const { return slots_.capacity(); }

 private:
  std::vector<Ptr<Entity::NotifieeConst>> slots_;
  std::size_t pos_ = 0;
};

template <class T>
class SnapshotIterator : public SnapshotIteratorGeneric {
 public:
  using SnapshotIteratorGeneric::SnapshotIteratorGeneric;
  T* current() const {
    return static_cast<T*>(SnapshotIteratorGeneric::current());
  }
};

// The mutator helper every stored scalar uses: an equal value does nothing;
// otherwise store it and, if anyone listens, run one pass with `cb`.
template <class N, class T, class V, class M>
inline void attrIs(T& field, V const& v, ListRaw<N> const& list,
                   AttributeId aid, void (M::*cb)()) {
  if (field == v) return;
  field = v;
  if (list.count() == 0) return;
  list.notify(aid, [cb](N& n) { (n.*cb)(); });
}

}  // namespace Kiv
