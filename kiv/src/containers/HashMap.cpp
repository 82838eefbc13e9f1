#include "Kiv/HashMap.h"

#include <algorithm>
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

void HashMapGeneric::newMemberAtG(HashMapVTableGeneric const* vt,
                                  Place const& at, U32 r, void const* key,
                                  PtrInterface* e) {
  if (at.version != version_ || at.buckets != buckets_ ||
      at.bucket != bucketIndex(r))
    return newMemberG(vt, r, key, e);
  if (vt->next(e)) throwInternalException("t->fwkHmNext() == 0");
  PtrInterface* const cur = at.pred ? vt->next(at.pred) : bucket_[at.bucket];
  if (cur == e || at.pred == e)
    throwInternalException("element is already in the hash map");
  e->newRef();
  // The count on `cur` moves from the predecessor (or the slot) to e.
  vt->nextExchangeRaw(e, cur);
  if (at.pred)
    vt->nextExchangeRaw(at.pred, e);
  else
    bucket_[at.bucket] = e;
  ++count_;
  ++version_;
  maybeGrowG(vt);
}

// The bucket count for `count` elements: doubled when they outnumber the
// buckets; with an expected count, up to it ahead of time, within a bound
// per element held that caps what a false count costs.
static U64 grownBuckets(U32 buckets, U32 count, U32 expected) {
  constexpr U64 kAheadPerElement = 64;
  U64 target = count > buckets ? U64{buckets} * 2 : buckets;
  if (expected > target) {
    U64 const want = std::bit_ceil(U64{expected});
    U64 const bound = std::bit_floor(U64{count} * kAheadPerElement);
    target = std::max(target, std::min(want, bound));
  }
  return std::min<U64>(target, HashMapGeneric::kMaxBuckets);
}

void HashMapGeneric::maybeGrowG(HashMapVTableGeneric const* vt) {
  U64 const target = grownBuckets(buckets_, count_, expected_);
  if (target <= buckets_) return;
  auto const steps =
      static_cast<U32>(std::countr_zero(target) - std::countr_zero(buckets_));
  std::unique_ptr<PtrInterface*[]> grown;
  try {
    grown = std::make_unique<PtrInterface*[]>(std::size_t{buckets_} << steps);
  } catch (std::bad_alloc const&) {
    return;  // a map that cannot grow still works, only with longer chains
  }
  U32 const shift = shift_ - steps;
  for (U32 b = 0; b < buckets_; ++b) {
    // The chain is sorted by r, so the new buckets of its elements (their
    // next bits of r) rise along it: it splits into runs, cut where the
    // bucket changes, and the run of the last new bucket is not walked.
    U32 const last = ((b + 1) << steps) - 1;
    U32 at = ~U32{0};
    PtrInterface* pred = nullptr;
    for (PtrInterface* cur = bucket_[b]; cur; cur = vt->next(cur)) {
      auto const nb = static_cast<U32>(U64{vt->hash(cur)} >> shift);
      if (nb != at) {
        // The count on cur moves from its predecessor (or the slot) to
        // the new slot.
        if (pred) vt->nextExchangeRaw(pred, nullptr);
        grown[nb] = cur;
        at = nb;
        if (nb == last) break;
      }
      pred = cur;
    }
  }
  bucket_ = std::move(grown);
  buckets_ <<= steps;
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
