// Intrusive reference counting: PtrInterface, Ptr and ValidPtr.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "Kiv/Export.h"
#include "Kiv/Types.h"

namespace Kiv {

class KivType;

// Allocation goes through this class so the framework owns the heap policy,
// and the thread-safety switch lives with it.
class KIV_EXPORT VFPtrInterface {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  // While set, every reference-count change is an atomic read-modify-write.
  // Set it before objects are shared between threads; clearing it while
  // other threads still touch counts is a race the caller owns.
  static std::atomic<bool> enableThreadSafePointers;
};

namespace detail {
// Adds `delta` to a reference word, atomically when the switch is set, and
// returns the new word.
inline U32 refWordAdd(U32& word, U32 delta) {
  if (VFPtrInterface::enableThreadSafePointers.load(std::memory_order_relaxed))
    return std::atomic_ref<U32>(word).fetch_add(delta,
                                                std::memory_order_acq_rel) +
           delta;
  return word += delta;
}
// Always an atomic load: it costs a plain load where loads are ordered
// (x86), and the switch need not be read on every notifiee's check.
inline U32 refWordLoad(U32 const& word) {
  return std::atomic_ref<U32>(const_cast<U32&>(word))
      .load(std::memory_order_acquire);
}
inline void refWordBits(U32& word, U32 bits, bool on) {
  if (VFPtrInterface::enableThreadSafePointers.load(
          std::memory_order_relaxed)) {
    std::atomic_ref<U32> a(word);
    if (on)
      a.fetch_or(bits, std::memory_order_acq_rel);
    else
      a.fetch_and(~bits, std::memory_order_acq_rel);
    return;
  }
  word = on ? (word | bits) : (word & ~bits);
}
}  // namespace detail

// Base of every counted framework object.
//
// The 32-bit reference word:
//   bits 0-28  reference count
//   bit  29    notification active (set on notifiees while they take calls)
//   bit  30    destroying: handleZeroRef is running. It lies inside the zero
//              mask, so references taken and dropped while an object is being
//              torn down cannot start a second destruction.
//   bit  31    marked for deletion: the object's owner is tearing it down and
//              lists that hold it must not be edited on its behalf.
// A release that leaves (word & 0x5FFFFFFF) == 0 calls handleZeroRef().
//
// Nondestructing objects carry a bias of 0x1F000000 in the count, so their top
// eight bits read 0x1F and no release can bring the count to zero.
class KIV_EXPORT PtrInterface : public VFPtrInterface {
 public:
  static constexpr U32 kCountMask = 0x1FFFFFFF;
  static constexpr U32 kNotificationActive = 1u << 29;
  static constexpr U32 kDestroying = 1u << 30;
  static constexpr U32 kMarkedForDeletion = 1u << 31;
  static constexpr U32 kZeroMask = 0x5FFFFFFF;
  static constexpr U32 kNondestructingBias = 0x1F000000;

  class NotifieeConst;
  class Notifiee;

  // Type object of the root of every counted type, "Kiv::PtrInterface".
  static KivType* _fwkType();

  // A new object holds one reference, owned by whoever constructed it.
  PtrInterface() = default;
  PtrInterface(PtrInterface const&) {}
  PtrInterface& operator=(PtrInterface const&) { return *this; }

  void newRef() const { detail::refWordAdd(ref_, 1); }
  void deleteRef() const {
    if ((detail::refWordAdd(ref_, ~U32{0}) & kZeroMask) == 0) zeroRef();
  }

  U32 referenceWord() const { return detail::refWordLoad(ref_); }
  U32 references() const { return referenceWord() & kCountMask; }
  bool isNondestructing() const { return (referenceWord() >> 24) == 0x1F; }
  bool hasNotificationActive() const {
    return referenceWord() & kNotificationActive;
  }
  bool kivMarkedForDeletion() const {
    return referenceWord() & kMarkedForDeletion;
  }
  void kivMarkedForDeletionIs(bool v) const {
    detail::refWordBits(ref_, kMarkedForDeletion, v);
  }

  virtual void hasNotificationActiveIs(bool v);
  virtual unsigned kivAuditErrors(unsigned level) const;
  virtual unsigned auditErrors(unsigned level) const;
  // Adds or removes the nondestructing bias. Removing it from an object that
  // nobody else holds destroys it.
  virtual void isNondestructingIs(bool v);
  // Called by the framework when the last reference went, before destruction.
  virtual void zeroReferencesIs(bool v);
  // The object's type object; null for objects of no registered type.
  virtual KivType* fwkType() const { return nullptr; }

  virtual ~PtrInterface();

 protected:
  // Destroys the object. The default tells the object through
  // zeroReferencesIs(true) first; if a callee took a reference and kept it,
  // the object stays alive.
  virtual void handleZeroRef() const;
  void referenceBitsIs(U32 bits, bool on) const {
    detail::refWordBits(ref_, bits, on);
  }

 private:
  void zeroRef() const;

  mutable U32 ref_ = 1;
};

// Counted pointer. Construction from a raw pointer adds a reference; adopt()
// takes over the one a fresh object holds.
template <class T>
class Ptr {
 public:
  Ptr() noexcept = default;
  Ptr(std::nullptr_t) noexcept {}
  Ptr(T* p) noexcept : p_(p) {
    if (p_) p_->newRef();
  }
  Ptr(Ptr const& o) noexcept : Ptr(o.p_) {}
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ptr(Ptr<U> const& o) noexcept : Ptr(o.ptr()) {}
  template <class U>
  Ptr(Ptr<U>&& o) noexcept : p_(o.release()) {}
  ~Ptr() {
    if (p_) p_->deleteRef();
  }

  static Ptr adopt(T* p) noexcept {
    Ptr r;
    r.p_ = p;
    return r;
  }

  Ptr& operator=(Ptr const& o) noexcept {
    ptrAssign(o.p_);
    return *this;
  }
  Ptr& operator=(Ptr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) old->deleteRef();
    }
    return *this;
  }
  Ptr& operator=(std::nullptr_t) noexcept {
    ptrAssign(nullptr);
    return *this;
  }

  // Counts the new target before releasing the old one, so assigning an
  // object to a pointer that holds its last reference is safe.
  void ptrAssign(T* p) noexcept {
    if (p) p->newRef();
    T* old = std::exchange(p_, p);
    if (old) old->deleteRef();
  }
  // Gives up the reference without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // Forgets the pointer without touching its count; for links that were
  // known to hold none.
  void kivRawReset(T* p = nullptr) noexcept { p_ = p; }

  T* ptr() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(Ptr const& a, Ptr const& b) { return a.p_ == b.p_; }
  friend bool operator==(Ptr const& a, T const* b) { return a.p_ == b; }
  friend bool operator==(Ptr const& a, std::nullptr_t) { return !a.p_; }

 private:
  T* p_ = nullptr;
};

[[noreturn]] KIV_EXPORT void throwNullValidPtr();

// A Ptr that is never null: building one from null raises RangeException
// "null ValidPtr".
template <class T>
class ValidPtr : public Ptr<T> {
 public:
  ValidPtr(T* p) : Ptr<T>(p) { check(); }
  ValidPtr(Ptr<T> const& p) : Ptr<T>(p) { check(); }
  ValidPtr(Ptr<T>&& p) : Ptr<T>(std::move(p)) { check(); }

 private:
  void check() const {
    if (!this->ptr()) throwNullValidPtr();
  }
};

// Creates a counted object and returns its only reference.
template <class T, class... Args>
Ptr<T> make(Args&&... args) {
  return Ptr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace Kiv
