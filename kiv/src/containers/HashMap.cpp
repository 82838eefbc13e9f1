#include "Kiv/HashMap.h"

#include <bit>
#include <new>

#include "Kiv/Exception.h"

namespace Kiv {

HashMapVTableGeneric::~HashMapVTableGeneric() = default;

HashMapGeneric::HashMapGeneric(U32 buckets) {
  if (!std::has_single_bit(buckets) || buckets > kMaxBuckets)
    throwInternalException("hash map bucket count must be a power of two");
  buckets_ = buckets;
  shift_ = 32 - static_cast<U32>(std::countr_zero(buckets));
  bucket_ = std::make_unique<PtrInterface*[]>(buckets);
}

HashMapGeneric::~HashMapGeneric() = default;

PtrInterface* HashMapGeneric::findG(HashMapVTableGeneric const* vt, U32 r,
                                    void const* key) const {
  for (PtrInterface* e = bucket_[bucketIndex(r)]; e; e = vt->next(e))
    if (vt->keyEquals(key, e)) return e;
  return nullptr;
}

void HashMapGeneric::newMemberG(HashMapVTableGeneric const* vt, U32 r,
                                void const* key, PtrInterface* e) {
  if (vt->next(e)) throwInternalException("t->fwkHmNext() == 0");
  U32 const b = bucketIndex(r);
  PtrInterface* pred = nullptr;
  PtrInterface* cur = bucket_[b];
  for (; cur; pred = cur, cur = vt->next(cur)) {
    // e would sit among the elements of equal (r, key) that we pass, and
    // linking it after itself would close a cycle.
    if (cur == e) throwInternalException("element is already in the hash map");
    U32 const cr = vt->hash(cur);
    if (cr > r || (cr == r && vt->keyLessThan(key, cur))) break;
  }
  e->newRef();
  // The count on `cur` moves from the predecessor (or the slot) to e.
  vt->nextExchangeRaw(e, cur);
  if (pred)
    vt->nextExchangeRaw(pred, e);
  else
    bucket_[b] = e;
  ++count_;
  ++version_;
  maybeGrowG(vt);
}

void HashMapGeneric::maybeGrowG(HashMapVTableGeneric const* vt) {
  if (count_ <= buckets_ || buckets_ >= kMaxBuckets) return;
  std::unique_ptr<PtrInterface*[]> grown;
  try {
    grown = std::make_unique<PtrInterface*[]>(std::size_t{buckets_} * 2);
  } catch (std::bad_alloc const&) {
    return;  // a map that cannot grow still works, only with longer chains
  }
  U32 const shift = shift_ - 1;
  for (U32 b = 0; b < buckets_; ++b) {
    // The chain is sorted by r, so the elements whose next bit of r is set
    // form its tail: bucket b splits into 2b and 2b+1 at one cut.
    PtrInterface* const head = bucket_[b];
    PtrInterface* pred = nullptr;
    for (PtrInterface* cur = head; cur && ((vt->hash(cur) >> shift) & 1) == 0;
         cur = vt->next(cur))
      pred = cur;
    if (pred) {
      grown[2 * b] = head;
      grown[2 * b + 1] = vt->nextExchangeRaw(pred, nullptr);
    } else {
      grown[2 * b + 1] = head;
    }
  }
  bucket_ = std::move(grown);
  buckets_ *= 2;
  shift_ = shift;
}

PtrInterface* HashMapGeneric::deleteMemberG(HashMapVTableGeneric const* vt,
                                            U32 r, PtrInterface* e) {
  U32 const b = bucketIndex(r);
  PtrInterface* pred = nullptr;
  PtrInterface* cur = bucket_[b];
  while (cur && cur != e) {
    pred = cur;
    cur = vt->next(cur);
  }
  if (!cur) return nullptr;
  PtrInterface* const n = vt->nextExchangeRaw(e, nullptr);
  if (pred)
    vt->nextExchangeRaw(pred, n);
  else
    bucket_[b] = n;
  --count_;
  ++version_;
  return e;
}

void HashMapGeneric::emptyAllBucketsG(HashMapVTableGeneric const* vt) {
  // Join the chains into one list and empty the map before releasing
  // anything, so element destructors see a consistent, empty map.
  PtrInterface* first = nullptr;
  PtrInterface* last = nullptr;
  for (U32 b = 0; b < buckets_; ++b) {
    PtrInterface* const head = bucket_[b];
    if (!head) continue;
    bucket_[b] = nullptr;
    if (last)
      vt->nextExchangeRaw(last, head);
    else
      first = head;
    last = head;
    while (PtrInterface* n = vt->next(last)) last = n;
  }
  count_ = 0;
  ++version_;
  // Unlink before releasing: an element kept alive elsewhere must not keep
  // the rest of the chain, and no destructor recurses down the list.
  while (first) {
    PtrInterface* const n = vt->nextExchangeRaw(first, nullptr);
    first->deleteRef();
    first = n;
  }
}

PtrInterface* HashMapGeneric::findNextG(HashMapVTableGeneric const* vt, U32 r,
                                        void const* key, bool inclusive,
                                        U32* bucket) const {
  if (!key) {
    if (bucket_[0]) {
      *bucket = 0;
      return bucket_[0];
    }
    return findNextBucketG(0, bucket);
  }
  U32 const b = bucketIndex(r);
  for (PtrInterface* e = bucket_[b]; e; e = vt->next(e)) {
    U32 const er = vt->hash(e);
    if (er < r) continue;
    if (er > r || vt->keyLessThan(key, e) ||
        (inclusive && vt->keyEquals(key, e))) {
      *bucket = b;
      return e;
    }
  }
  return findNextBucketG(b, bucket);
}

PtrInterface* HashMapGeneric::findNextBucketG(U32 after, U32* bucket) const {
  for (U32 b = after + 1; b < buckets_; ++b) {
    if (bucket_[b]) {
      *bucket = b;
      return bucket_[b];
    }
  }
  *bucket = buckets_;
  return nullptr;
}

}  // namespace Kiv
