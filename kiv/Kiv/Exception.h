// The framework's exceptions, their ids and the Expect scope.
#pragma once

#include <bitset>
#include <exception>

#include "Kiv/Export.h"
#include "Kiv/String.h"

namespace Kiv {

// An exception carries a set of ids (IdBitArray) chosen by whoever raises it;
// the throw functions give their class's id. Expect scopes match on these ids.
// A set may be empty: such an exception is never expected.
class KIV_EXPORT Exception : public std::exception {
 public:
  using Id = unsigned;
  // Ids of the framework's exception classes. 0 names no class.
  static constexpr Id kNone = 0;
  static constexpr Id kException = 1;
  static constexpr Id kInternal = 4;
  static constexpr Id kNameInUse = 8;
  static constexpr Id kRange = 12;
  static constexpr Id kEntityIdUnavailable = 16;
  static constexpr Id kAttrLogEntity = 42;
  static constexpr Id kAttrLogRecord = 48;
  static constexpr Id kMaxId = 63;

  class IdBitArray {
   public:
    IdBitArray() = default;
    explicit IdBitArray(Id id) { set(id); }
    IdBitArray& set(Id id) {
      if (id != kNone && id <= kMaxId) bits_.set(id);
      return *this;
    }
    bool test(Id id) const {
      return id != kNone && id <= kMaxId && bits_.test(id);
    }
    bool empty() const { return bits_.none(); }
    bool operator==(IdBitArray const&) const = default;

   private:
    std::bitset<kMaxId + 1> bits_;
  };

  explicit Exception(String8 message, IdBitArray ids = IdBitArray(kException));

  char const* what() const noexcept override { return message_.c_str(); }
  String8 const& message() const { return message_; }
  IdBitArray const& ids() const { return ids_; }
  bool hasId(Id id) const { return ids_.test(id); }
  // True when the innermost Expect scope at construction named one of ids().
  bool isExpected() const { return expected_; }

  // Exceptions raised through the throw functions outside any scope that
  // expected them, process-wide.
  static unsigned long long unexpectedCount();
  // Throw functions call this on what they are about to throw.
  void kivNoteRaised() const;

 private:
  String8 message_;
  IdBitArray ids_;
  bool expected_ = false;
};

class KIV_EXPORT InternalException : public Exception {
 public:
  explicit InternalException(String8 m, IdBitArray ids = IdBitArray(kInternal))
      : Exception(std::move(m), ids) {}
};

class KIV_EXPORT NameInUseException : public Exception {
 public:
  explicit NameInUseException(String8 m,
                              IdBitArray ids = IdBitArray(kNameInUse))
      : Exception(std::move(m), ids) {}
};

class KIV_EXPORT RangeException : public Exception {
 public:
  explicit RangeException(String8 m, IdBitArray ids = IdBitArray(kRange))
      : Exception(std::move(m), ids) {}
};

// An entity has no entity id on the attribute log that was asked for.
class KIV_EXPORT EntityIdUnavailableException : public Exception {
 public:
  explicit EntityIdUnavailableException(
      String8 m, IdBitArray ids = IdBitArray(kEntityIdUnavailable))
      : Exception(std::move(m), ids) {}
};

// A record could not be written into an attribute log; writing it again
// from its start may succeed once the log has room.
class KIV_EXPORT AttrLogRecordException : public Exception {
 public:
  explicit AttrLogRecordException(String8 m,
                                  IdBitArray ids = IdBitArray(kAttrLogRecord))
      : Exception(std::move(m), ids) {}
};

// An entity named in an attribute log is not what the reader expects.
// `fromPeer`: the name came from the peer's stream, not from this end.
class KIV_EXPORT AttrLogEntityException : public Exception {
 public:
  AttrLogEntityException(String8 m, IdBitArray ids = IdBitArray(kAttrLogEntity),
                         bool fromPeer = true)
      : Exception(std::move(m), ids), fromPeer_(fromPeer) {}
  bool isFromPeer() const { return fromPeer_; }

 private:
  bool fromPeer_;
};

[[noreturn]] KIV_EXPORT void throwRangeException(String8 const& message);
[[noreturn]] KIV_EXPORT void throwNameInUseException(String8 const& message);
[[noreturn]] KIV_EXPORT void throwInternalException(String8 const& message);
[[noreturn]] KIV_EXPORT void throwEntityIdUnavailableException(
    String8 const& message);
[[noreturn]] KIV_EXPORT void throwAttrLogRecordException(
    String8 const& message);

// Declares, for its lifetime on this thread, which exception id the enclosed
// code may raise as part of its normal work. Exceptions created inside record
// whether they were expected; the rest add to Exception::unexpectedCount().
// A scope for id 0 expects nothing: it marks a boundary, such as a callback
// whose every exception the caller catches and reports.
class Expect;
namespace detail {
// The innermost Expect scope of this thread. Initial-exec: the library is
// loaded with the program, so a scope is one load from the thread pointer,
// inline, where a call per scope cost more than the scope's work.
// Constinit: with no dynamic initialiser to run, an access does not first
// test for the variable's init function.
KIV_EXPORT extern thread_local constinit Expect const* tInnermost
    __attribute__((tls_model("initial-exec")));
}  // namespace detail

class Expect {
 public:
  explicit Expect(Exception::Id id) : id_(id), outer_(detail::tInnermost) {
    detail::tInnermost = this;
  }
  ~Expect() { detail::tInnermost = outer_; }
  Expect(Expect const&) = delete;
  Expect& operator=(Expect const&) = delete;

  Exception::Id id() const { return id_; }
  static Expect const* innermost() { return detail::tInnermost; }

 private:
  Exception::Id id_;
  Expect const* outer_;
};

}  // namespace Kiv
