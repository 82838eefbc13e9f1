/*
 * Raises the library's exceptions through one template that builds, counts and throws them.
 * Whether one is expected is settled at construction, from the thread's innermost Expect scope.
 */
#include "Kiv/Exception.h"

#include <atomic>

namespace Kiv {

constinit thread_local Expect const* detail::tInnermost = nullptr;

namespace {
std::atomic<unsigned long long> gUnexpected{0};
}  // namespace

Exception::Exception(String8 message, IdBitArray ids)
    : message_(std::move(message)), ids_(ids) {
  Expect const* scope = Expect::innermost();
  // Outer scopes are not consulted, and without a scope the exception is unexpected.
  expected_ = scope && ids_.test(scope->id());
}

unsigned long long Exception::unexpectedCount() { return gUnexpected.load(); }

void Exception::kivNoteRaised() const {
  if (!expected_) gUnexpected.fetch_add(1, std::memory_order_relaxed);
}

namespace {
template <class E>
[[noreturn]] void raise(String8 const& m) {
  E e(m);
  // Counted here rather than in the constructor, so copies do not count again.
  e.kivNoteRaised();
  throw e;
}
}  // namespace

void throwRangeException(String8 const& m) { raise<RangeException>(m); }
void throwNameInUseException(String8 const& m) { raise<NameInUseException>(m); }
void throwInternalException(String8 const& m) { raise<InternalException>(m); }
void throwEntityIdUnavailableException(String8 const& m) {
  raise<EntityIdUnavailableException>(m);
}
void throwAttrLogRecordException(String8 const& m) {
  raise<AttrLogRecordException>(m);
}

}  // namespace Kiv
