#include "Kiv/Exception.h"

#include <atomic>

namespace Kiv {

namespace {
// Initial-exec: the library is loaded with the program, so the scope is
// reached with one load from the thread pointer, not a call into the
// dynamic linker per Expect.
thread_local Expect const* tInnermost
    __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<unsigned long long> gUnexpected{0};
}  // namespace

Exception::Exception(String8 message, IdBitArray ids)
    : message_(std::move(message)), ids_(ids) {
  Expect const* scope = Expect::innermost();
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

Expect::Expect(Exception::Id id) : id_(id), outer_(tInnermost) {
  tInnermost = this;
}
Expect::~Expect() { tInnermost = outer_; }
Expect const* Expect::innermost() { return tInnermost; }

}  // namespace Kiv
