/*
 * Carries the counted base object from its last reference to its deletion. Dropping the last count
 * leads to zeroRef, which marks the object, runs the zeroReferencesIs callback and then deletes
 * the object or lets it live on.
 */
#include "Kiv/Ptr.h"

#include <new>

#include "Kiv/Exception.h"

namespace Kiv {

std::atomic<bool> VFPtrInterface::enableThreadSafePointers{false};

void* VFPtrInterface::operator new(std::size_t size) {
  return ::operator new(size);
}

void VFPtrInterface::operator delete(void* p, std::size_t size) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(p, size);
#else
  (void)size;  // clang without -fsized-deallocation
  ::operator delete(p);
#endif
}

PtrInterface::~PtrInterface() = default;

void PtrInterface::hasNotificationActiveIs(bool v) {
  referenceBitsIs(kNotificationActive, v);
}

unsigned PtrInterface::kivAuditErrors(unsigned) const { return 0; }
unsigned PtrInterface::auditErrors(unsigned level) const {
  return kivAuditErrors(level);
}

void PtrInterface::isNondestructingIs(bool v) {
  if (isNondestructing() == v) return;
  if (v) {
    // The bias sits in the same word as the count, so the count cannot reach zero while it is
    // there.
    detail::refWordAdd(ref_, kNondestructingBias);
    return;
  }
  // Adding the negated bias subtracts it by unsigned wraparound. If no other reference is left,
  // the object may be gone after this call.
  if ((detail::refWordAdd(ref_, 0u - kNondestructingBias) & kZeroMask) == 0)
    zeroRef();
}

void PtrInterface::zeroReferencesIs(bool) {}

void PtrInterface::zeroRef() const {
  referenceBitsIs(kDestroying, true);
  handleZeroRef();
}

void PtrInterface::handleZeroRef() const {
  const_cast<PtrInterface*>(this)->zeroReferencesIs(true);
  if (references() != 0) {
    // Someone kept a reference from the callback: the object lives on.
    referenceBitsIs(kDestroying, false);
    return;
  }
  delete this;
}

void throwNullValidPtr() { throwRangeException("null ValidPtr"); }

}  // namespace Kiv
