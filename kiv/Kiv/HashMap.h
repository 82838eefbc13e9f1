// Hash map of counted elements chained through a link field in each element.
//
// Elements are kept in ascending (r, key) order, r being the bit-reversed key
// hash. A bucket is the top bits of r, so each bucket is a contiguous run of
// that order: iteration order does not depend on the bucket count, growth
// splits chains without reordering, and an iterator can re-seek from any key
// after the map changed.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>

#include "Kiv/BitReverse.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

// What the generic map needs to know of one element type. Keys are passed as
// `void const*` pointing at a key of the element's key type.
class KIV_EXPORT HashMapVTableGeneric {
 public:
  HashMapVTableGeneric() = default;
  HashMapVTableGeneric(HashMapVTableGeneric const&) = delete;
  HashMapVTableGeneric& operator=(HashMapVTableGeneric const&) = delete;

  // The bit-reversed hash of e's key.
  virtual U32 hash(PtrInterface const* e) const = 0;
  virtual bool keyEquals(void const* key, PtrInterface const* e) const = 0;
  // key < e's key.
  virtual bool keyLessThan(void const* key, PtrInterface const* e) const = 0;
  // Stores e's counted next link, releasing the old one.
  virtual void setNext(PtrInterface* e, PtrInterface* next) const = 0;

  // Framework slots. They give the generic code the link field, so its
  // operations take no link position.
  virtual PtrInterface* next(PtrInterface const* e) const = 0;
  // Replaces e's link without touching any count and returns the old target:
  // the count moves with the pointer.
  virtual PtrInterface* nextExchangeRaw(PtrInterface* e,
                                        PtrInterface* next) const = 0;

  virtual ~HashMapVTableGeneric();
};

// The element-type independent part of every HashMap.
class KIV_EXPORT HashMapGeneric {
 public:
  static constexpr U32 kMaxBuckets = 1u << 31;

  // `buckets` must be a power of two.
  explicit HashMapGeneric(U32 buckets);
  HashMapGeneric(HashMapGeneric const&) = delete;
  HashMapGeneric& operator=(HashMapGeneric const&) = delete;
  // Frees the bucket array only: the typed owner, which knows the element
  // type, empties the buckets first.
  ~HashMapGeneric();

  U32 version() const { return version_; }
  U32 count() const { return count_; }
  U32 bucketCount() const { return buckets_; }
  // The top log2(bucketCount()) bits of r; no division.
  U32 bucketIndex(U32 r) const {
    return static_cast<U32>(static_cast<U64>(r) >> shift_);
  }
  PtrInterface* bucketHead(U32 b) const {
    return b < buckets_ ? bucket_[b] : nullptr;
  }
  // The head of r's bucket; no bounds test, the index is r's top bits.
  PtrInterface* bucketOf(U32 r) const { return bucket_[bucketIndex(r)]; }

  // First element of r's chain whose key equals `key`.
  PtrInterface* findG(HashMapVTableGeneric const* vt, U32 r,
                      void const* key) const;
  // Links e after every element with an equal or smaller (r, key), so equal
  // keys keep insertion order, then grows. The map takes a count on e. e's
  // link must be null.
  void newMemberG(HashMapVTableGeneric const* vt, U32 r, void const* key,
                  PtrInterface* e);
  // Where a search for a key ended: its bucket, the element it goes after
  // (null: the bucket's head) and the map it was taken in. Only good until
  // the map next changes; newMemberAtG then searches again.
  struct Place {
    PtrInterface* pred = nullptr;
    U32 bucket = 0;
    U32 version = 0;
    U32 buckets = 0;
  };
  // Links e at `at`, where a search for e's key (r, key) found no equal
  // one, then grows: the insertion without a second walk of the chain.
  // A place taken before the map changed falls back to newMemberG.
  void newMemberAtG(HashMapVTableGeneric const* vt, Place const& at, U32 r,
                    void const* key, PtrInterface* e);
  // Grows the buckets while the map holds more elements than buckets, and
  // toward the expected count.
  void maybeGrowG(HashMapVTableGeneric const* vt);
  // About n elements are on their way (the count a peer announced): the
  // buckets grow toward n ahead of the elements, so few passes rehash the
  // chains. Only a hint, and untrusted: ahead of the count the buckets
  // never exceed 64 per element held, whatever n claims.
  void expect(U32 n) { expected_ = n; }
  // Unlinks e, found by identity in r's chain. Returns e with the count the
  // map held, or null when e is not in the map.
  PtrInterface* deleteMemberG(HashMapVTableGeneric const* vt, U32 r,
                              PtrInterface* e);
  // Releases every element, clearing their links.
  void emptyAllBucketsG(HashMapVTableGeneric const* vt);
  // The first element after (r, key) in iteration order, or at it when
  // `inclusive`; with a null key the first element of the map. Stores its
  // bucket in *bucket (bucketCount() at the end).
  PtrInterface* findNextG(HashMapVTableGeneric const* vt, U32 r,
                          void const* key, bool inclusive, U32* bucket) const;
  // Head of the first non-empty bucket after `after`.
  PtrInterface* findNextBucketG(U32 after, U32* bucket) const;

 private:
  U32 shift_;  // framework word: 32 - log2(buckets_)
  U32 version_ = 0;
  U32 count_ = 0;
  U32 buckets_;
  U32 expected_ = 0;
  std::unique_ptr<PtrInterface*[]> bucket_;  // each head holds a count
};

// Hashing and emptiness of a key type; specialise for keys without hash().
template <class K>
struct HashMapKeyTraits {
  static U32 hash(K const& k) { return k.hash(); }
  static bool empty(K const& k) { return k == K(); }
};

// An element's key for comparing: a reference when the element offers one
// (fwkKeyRef()), so a probe copies no counted key; else fwkKey().
template <class T>
decltype(auto) hashMapKeyOf(T const& e) {
  if constexpr (requires { e.fwkKeyRef(); })
    return e.fwkKeyRef();
  else
    return e.fwkKey();
}

// The operations table of element type T with key K. T provides
// `K fwkKey() const` and `Ptr<T>& fwkHmNext() const`.
template <class T, class K>
class HashMapVTable final : public HashMapVTableGeneric {
 public:
  // Through the key's reference where there is one: growth and insertion
  // hash every element they pass, and a counted copy of a string key would
  // touch its count twice for each.
  U32 hash(PtrInterface const* e) const override {
    return bitReverse(HashMapKeyTraits<K>::hash(hashMapKeyOf(*t(e))));
  }
  bool keyEquals(void const* key, PtrInterface const* e) const override {
    return *static_cast<K const*>(key) == hashMapKeyOf(*t(e));
  }
  // A null key sorts before every element.
  bool keyLessThan(void const* key, PtrInterface const* e) const override {
    return !key || *static_cast<K const*>(key) < hashMapKeyOf(*t(e));
  }
  void setNext(PtrInterface* e, PtrInterface* n) const override {
    t(e)->fwkHmNext().ptrAssign(static_cast<T*>(n));
  }
  PtrInterface* next(PtrInterface const* e) const override {
    return t(e)->fwkHmNext().ptr();
  }
  PtrInterface* nextExchangeRaw(PtrInterface* e,
                                PtrInterface* n) const override {
    Ptr<T>& link = t(e)->fwkHmNext();
    T* old = link.ptr();
    link.kivRawReset(static_cast<T*>(n));
    return old;
  }

 private:
  static T const* t(PtrInterface const* e) { return static_cast<T const*>(e); }
};

// Hash map of T keyed by K. V is the value type of the collection (the
// referenced type of a reference collection); the map itself does not use it.
// An element can be in one hash map at a time.
template <class T, class K, class V>
class HashMap : public HashMapGeneric {
 public:
  using Traits = HashMapKeyTraits<K>;
  using VTable = HashMapVTable<T, K>;
  class IteratorConst;
  class Iterator;

  HashMap() : HashMapGeneric(1) {}
  explicit HashMap(U32 buckets) : HashMapGeneric(buckets) {}
  ~HashMap() { emptyAllBucketsG(kivVTable()); }

  // r, the bit-reversed hash of a key.
  static U32 keyHash(K const& k) { return bitReverse(Traits::hash(k)); }

  // Typed and inline: no virtual step and no counted copy per element.
  T* find(K const& key) const {
    for (T* e = static_cast<T*>(bucketOf(keyHash(key))); e;
         e = e->fwkHmNext().ptr())
      if (key == hashMapKeyOf(*e)) return e;
    return nullptr;
  }
  // By the text of a string key (a Name or a String8), without making a
  // key for the probe: the bytes hash as the key's own do.
  T* findView(std::string_view key) const requires requires(K const& k) {
    { k.view() } -> std::same_as<std::string_view>;
    { K::hashOf(key) } -> std::same_as<U32>;
  }
  {
    U32 const h = K::hashOf(key);
    for (T* e = static_cast<T*>(bucketOf(bitReverse(h))); e;
         e = e->fwkHmNext().ptr()) {
      auto const& k = hashMapKeyOf(*e);
      if (Traits::hash(k) == h && k.view() == key) return e;
    }
    return nullptr;
  }
  // The element under `key`, or null with *at set to where an element of
  // that key goes: insert-or-find walks the chain once. The chain is in
  // (r, key) order, so the search stops at the first element not before
  // the key, which is the first equal one if there is one.
  T* find(K const& key, Place* at) const {
    U32 const r = keyHash(key);
    U32 const b = bucketIndex(r);
    T* pred = nullptr;
    T* e = static_cast<T*>(bucketHead(b));
    for (; e; pred = e, e = e->fwkHmNext().ptr()) {
      auto const& k = hashMapKeyOf(*e);
      U32 const er = keyHash(k);
      if (er < r) continue;
      if (er > r || key < k) break;
      if (key == k) return e;
    }
    *at = Place{pred, b, version(), bucketCount()};
    return nullptr;
  }
  // Links e, whose key a find(key, &at) just missed, at `at`.
  void newMember(T* e, Place const& at) {
    auto const& key = hashMapKeyOf(*e);
    newMemberAtG(kivVTable(), at, keyHash(key), &key, e);
  }
  void newMember(T* e) {
    auto const& key = hashMapKeyOf(*e);
    newMemberG(kivVTable(), keyHash(key), &key, e);
  }
  Ptr<T> deleteMember(T* e) {
    if (!e) return nullptr;
    return Ptr<T>::adopt(
        static_cast<T*>(deleteMemberG(kivVTable(), keyHash(e->fwkKey()), e)));
  }
  void deleteAll() { emptyAllBucketsG(kivVTable()); }

  IteratorConst iterator() const { return IteratorConst(*this); }
  Iterator iterator() { return Iterator(*this); }
  IteratorConst iterator(K const& from) const {
    return IteratorConst(*this, from);
  }
  Iterator iterator(K const& from) { return Iterator(*this, from); }

  static VTable const* kivVTable() {
    static VTable const* const vt = new VTable;
    return vt;
  }
};

// Walks the map in ascending (r, key). Holds a count on its element, which
// stays alive and readable after it left the map; the map itself must outlive
// any advance.
template <class T, class K, class V>
class HashMap<T, K, V>::IteratorConst {
 public:
  IteratorConst() = default;
  explicit IteratorConst(HashMap const& m) : map_(&m), version_(m.version()) {
    cur_ =
        static_cast<T*>(m.findNextG(kivVTable(), 0, nullptr, false, &bucket_));
  }
  // Starts at `from`, or at the first element after it.
  IteratorConst(HashMap const& m, K const& from)
      : map_(&m), version_(m.version()) {
    cur_ = static_cast<T*>(
        m.findNextG(kivVTable(), keyHash(from), &from, true, &bucket_));
  }

  T* ptr() const { return cur_.ptr(); }
  T* operator->() const { return cur_.ptr(); }
  T& operator*() const { return *cur_; }
  explicit operator bool() const { return static_cast<bool>(cur_); }
  bool hasBookmark() const { return cur_ && !Traits::empty(cur_->fwkKey()); }

  IteratorConst& operator++() {
    if (!cur_) return *this;
    PtrInterface* n;
    if (map_->version() != version_) {
      // The map changed: the current element may be gone, and the chains
      // rearranged. Its key still marks the place.
      K const key = cur_->fwkKey();
      n = map_->findNextG(kivVTable(), keyHash(key), &key, false, &bucket_);
      version_ = map_->version();
    } else if (!(n = cur_->fwkHmNext().ptr())) {
      n = map_->findNextBucketG(bucket_, &bucket_);
    }
    cur_ = static_cast<T*>(n);
    // A walk usually works on each element a while: fetch the one after,
    // which in a map of short chains is mostly the head of a later bucket.
    if (!cur_) return *this;
    // Written out here: as a function of its own, the compiler drops it.
    if (auto const* a =
            static_cast<char const*>(static_cast<void const*>(peekNext()))) {
      __builtin_prefetch(a);
      if constexpr (sizeof(T) > 64) __builtin_prefetch(a + 64);
      if constexpr (sizeof(T) > 128) __builtin_prefetch(a + 128);
      if constexpr (sizeof(T) > 192) __builtin_prefetch(a + 192);
    }
    return *this;
  }

 private:
  // Buckets looked at for the element after this one; a longer gap is rare
  // in a map grown to its count, and costs only the missed prefetch.
  static constexpr U32 kPeekBuckets = 4;
  T const* peekNext() const {
    if (T const* after = cur_->fwkHmNext().ptr()) return after;
    for (U32 b = bucket_ + 1; b <= bucket_ + kPeekBuckets; ++b)
      if (PtrInterface const* h = map_->bucketHead(b))
        return static_cast<T const*>(h);
    return nullptr;
  }
  HashMap const* map_ = nullptr;
  Ptr<T> cur_;
  U32 bucket_ = 0;
  U32 version_ = 0;
};

template <class T, class K, class V>
class HashMap<T, K, V>::Iterator : public IteratorConst {
 public:
  Iterator() = default;
  explicit Iterator(HashMap& m) : IteratorConst(m) {}
  Iterator(HashMap& m, K const& from) : IteratorConst(m, from) {}

  Iterator& operator++() {
    IteratorConst::operator++();
    return *this;
  }
};

}  // namespace Kiv
