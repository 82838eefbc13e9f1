// Ordered map of counted elements: a red-black tree linked through a
// RbTreeMapElementG in each element.
#pragma once

#include <cstddef>

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

// The tree link an element carries. A parent holds a count on each child; the
// parent link is not counted.
struct RbTreeMapElementG {
  // Bits of `word`.
  static constexpr U32 kRed = 1;
  static constexpr U32 kLinked = 2;  // in a tree

  RbTreeMapElementG() = default;
  // Copying an element does not copy its place in a tree.
  RbTreeMapElementG(RbTreeMapElementG const&) {}
  RbTreeMapElementG& operator=(RbTreeMapElementG const&) { return *this; }

  // The children first: a search reads them, and they stay on one line
  // with a key stored just before the link.
  Ptr<PtrInterface> left;
  Ptr<PtrInterface> right;
  RbTreeMapElementG* parent = nullptr;
  U32 word = 0;
};

// The key-independent part of every RbTreeMap: linking, unlinking and
// rebalancing. `linkPos` is the offset of the element's RbTreeMapElementG
// from its PtrInterface base; searches by key are the typed map's.
class KIV_EXPORT RbTreeMapGeneric {
 public:
  RbTreeMapGeneric() = default;
  RbTreeMapGeneric(RbTreeMapGeneric const&) = delete;
  RbTreeMapGeneric& operator=(RbTreeMapGeneric const&) = delete;
  // The typed owner releases the elements first.
  ~RbTreeMapGeneric();

  U32 version() const { return version_; }
  U32 count() const { return count_; }
  PtrInterface* root() const { return root_.ptr(); }

  static RbTreeMapElementG* link(std::ptrdiff_t linkPos,
                                 PtrInterface const* e) {
    return reinterpret_cast<RbTreeMapElementG*>(
        reinterpret_cast<char*>(const_cast<PtrInterface*>(e)) + linkPos);
  }
  static PtrInterface* element(std::ptrdiff_t linkPos,
                               RbTreeMapElementG const* l) {
    return reinterpret_cast<PtrInterface*>(
        reinterpret_cast<char*>(const_cast<RbTreeMapElementG*>(l)) - linkPos);
  }

  // Links e as the left or right child of `parent` (null: as the root of an
  // empty tree), then rebalances. The map takes a count on e.
  void memberNewChild(std::ptrdiff_t linkPos, PtrInterface* parent,
                      PtrInterface* e, bool isLeft);
  // Puts e, which has old's key, in old's place. Returns old, out of the
  // tree, with the count the map held.
  PtrInterface* memberReplace(std::ptrdiff_t linkPos, PtrInterface* old,
                              PtrInterface* e);
  // Unlinks e and rebalances. Returns e with the count the map held, or null
  // when e is not in this map.
  PtrInterface* _memberDelG(std::ptrdiff_t linkPos, PtrInterface* e);
  // Releases every element, clearing their links.
  void deleteAllG(std::ptrdiff_t linkPos);

  bool containsG(std::ptrdiff_t linkPos, PtrInterface const* e) const;
  // In-order successor through the links alone; e must be in a tree.
  static PtrInterface* successorG(std::ptrdiff_t linkPos,
                                  PtrInterface const* e);

 private:
  U32 version_ = 1;
  U32 count_ = 0;
  Ptr<PtrInterface> root_;
};

// Ordered map of T by ascending K (an unsigned integer or any type with == and
// <). T provides `K fwkKey() const` and `RbTreeMapElementG& fwkRbLink() const`.
// V is the collection's value type, unused here.
template <class T, class K, class V>
class RbTreeMap : public RbTreeMapGeneric {
 public:
  class IteratorConst;
  class Iterator;

  RbTreeMap() = default;
  ~RbTreeMap() { deleteAll(); }

  T* find(K const& key) const {
    T* n = rootT();
    while (n) {
      K const k = n->fwkKey();
      if (k == key) return n;
      n = key < k ? left(n) : right(n);
    }
    return nullptr;
  }
  // If an element with e's key is present, e takes its place and the old
  // element is returned, out of the map; otherwise returns null.
  Ptr<T> newMember(T* e) {
    K const key = e->fwkKey();
    T* parent = nullptr;
    bool isLeft = false;
    for (T* n = rootT(); n;) {
      K const k = n->fwkKey();
      if (k == key)
        return Ptr<T>::adopt(
            static_cast<T*>(memberReplace(kivLinkPos(e), n, e)));
      parent = n;
      isLeft = key < k;
      n = isLeft ? left(n) : right(n);
    }
    memberNewChild(kivLinkPos(e), parent, e, isLeft);
    return nullptr;
  }
  Ptr<T> deleteMember(T* e) {
    if (!e) return nullptr;
    return Ptr<T>::adopt(static_cast<T*>(_memberDelG(kivLinkPos(e), e)));
  }
  void deleteAll() {
    if (T* r = rootT()) deleteAllG(kivLinkPos(r));
  }

  // The element with the smallest key above `key`, or at it when `inclusive`.
  T* seek(K const& key, bool inclusive) const {
    T* best = nullptr;
    for (T* n = rootT(); n;) {
      K const k = n->fwkKey();
      if (key < k || (inclusive && k == key)) {
        best = n;
        n = left(n);
      } else {
        n = right(n);
      }
    }
    return best;
  }

  IteratorConst iterator() const { return IteratorConst(*this); }
  Iterator iterator() { return Iterator(*this); }
  IteratorConst iterator(K const& from) const {
    return IteratorConst(*this, from);
  }
  Iterator iterator(K const& from) { return Iterator(*this, from); }

  T* rootT() const { return static_cast<T*>(root()); }
  static T* left(T const* n) {
    return static_cast<T*>(n->fwkRbLink().left.ptr());
  }
  static T* right(T const* n) {
    return static_cast<T*>(n->fwkRbLink().right.ptr());
  }
  // In-order successor, typed and inline; n must be in a tree.
  static T* successor(T const* n) {
    if (T* r = right(n)) {
      while (T* l = left(r)) r = l;
      return r;
    }
    std::ptrdiff_t const pos = kivLinkPos(n);
    PtrInterface const* cur = n;
    RbTreeMapElementG const* p = n->fwkRbLink().parent;
    while (p && p->right.ptr() == cur) {
      cur = element(pos, p);
      p = p->parent;
    }
    return p ? static_cast<T*>(element(pos, p)) : nullptr;
  }
  static std::ptrdiff_t kivLinkPos(T const* e) {
    return reinterpret_cast<char const*>(&e->fwkRbLink()) -
           reinterpret_cast<char const*>(static_cast<PtrInterface const*>(e));
  }
};

// Walks the map in ascending key order. Holds a count on its element, which
// stays alive and readable after it left the map; the map itself must outlive
// any advance.
template <class T, class K, class V>
class RbTreeMap<T, K, V>::IteratorConst {
 public:
  IteratorConst() = default;
  explicit IteratorConst(RbTreeMap const& m) : map_(&m), version_(m.version()) {
    T* n = m.rootT();
    if (n)
      while (T* l = left(n)) n = l;
    cur_ = n;
  }
  // Starts at `from`, or at the first element after it.
  IteratorConst(RbTreeMap const& m, K const& from)
      : map_(&m), cur_(m.seek(from, true)), version_(m.version()) {}

  T* ptr() const { return cur_.ptr(); }
  T* operator->() const { return cur_.ptr(); }
  T& operator*() const { return *cur_; }
  explicit operator bool() const { return static_cast<bool>(cur_); }
  bool hasBookmark() const { return cur_ && !(cur_->fwkKey() == K()); }

  IteratorConst& operator++() {
    if (!cur_) return *this;
    if (map_->version() == version_) {
      cur_ = successor(cur_.ptr());
    } else {
      // The current element may have left the tree; its key marks the place.
      cur_ = map_->seek(cur_->fwkKey(), false);
      version_ = map_->version();
    }
    return *this;
  }

 private:
  RbTreeMap const* map_ = nullptr;
  Ptr<T> cur_;
  U32 version_ = 0;
};

template <class T, class K, class V>
class RbTreeMap<T, K, V>::Iterator : public IteratorConst {
 public:
  Iterator() = default;
  explicit Iterator(RbTreeMap& m) : IteratorConst(m) {}
  Iterator(RbTreeMap& m, K const& from) : IteratorConst(m, from) {}

  Iterator& operator++() {
    IteratorConst::operator++();
    return *this;
  }
};

}  // namespace Kiv
