// Immutable strings over shared, counted character data.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

class StringRoom;

// String data is never changed after creation, so copies share one Data and
// the hash is computed once, when it is first asked for.
template <class C>
class StringN {
 public:
  class Data {
   public:
    static Ptr<Data> create(char const* text, std::size_t size);

    void newRef() const { detail::refWordAdd(ref_, 1); }
    void deleteRef() const {
      if (detail::refWordAdd(ref_, ~U32{0}) != 0) return;
      if (roomUnits())
        roomRelease();
      else
        ::operator delete(const_cast<Data*>(this));
    }
    U32 references() const { return detail::refWordLoad(ref_); }

    U32 size() const { return size_; }
    // Computed on first use: most strings are values that are never hashed,
    // and hashing every byte of every string made costs more than copying
    // it. Either thread may compute it; both store the same value.
    U32 hash() const { return hasHash() ? storedHash() : computeHash(); }
    char const* text() const { return text_; }
    std::string_view view() const { return {text_, size_}; }

    // A stored hash first where both have one: unequal strings almost
    // always differ there.
    friend bool operator==(Data const& a, Data const& b) {
      if (&a == &b) return true;
      if (a.size_ != b.size_) return false;
      if (a.hasHash() && b.hasHash() && a.storedHash() != b.storedHash())
        return false;
      return std::memcmp(a.text_, b.text_, a.size_) == 0;
    }
    friend bool operator<(Data const& a, Data const& b) {
      return a.view() < b.view();
    }

    // In a StringRoom: how far (in units of kRoomUnit) after the start of
    // the room's block; 0 on a heap block of its own.
    static constexpr U32 kRoomUnit = 8;
    U32 roomUnits() const {
      return std::atomic_ref<U8>(hashed_).load(std::memory_order_relaxed) >> 1;
    }

   private:
    friend class Kiv::StringRoom;
    explicit Data(U32 size, U8 roomUnits = 0)
        : size_(size), hashed_(static_cast<U8>(roomUnits << 1)) {}
    // Fills a Data at mem, which has room for it; the text copied.
    static Data* placedAt(void* mem, U8 roomUnits, char const* text, U32 size);
    // The last count went: the room's block loses one of its strings.
    void roomRelease() const;
    bool hasHash() const {
      return std::atomic_ref<U8>(hashed_).load(std::memory_order_acquire) & 1;
    }
    U32 storedHash() const {
      return std::atomic_ref<U32>(hash_).load(std::memory_order_relaxed);
    }
    U32 computeHash() const {
      U32 const h = hashOf(view());
      std::atomic_ref<U32>(hash_).store(h, std::memory_order_relaxed);
      std::atomic_ref<U8>(hashed_).fetch_or(1, std::memory_order_release);
      return h;
    }

    mutable U32 ref_ = 1;
    U32 size_;
    mutable U32 hash_ = 0;
    // Bit 0: hash_ is set. Bits 1-7: roomUnits(), fixed at creation, so
    // that a string in a room costs no byte more.
    mutable U8 hashed_ = 0;
    char text_[1];  // size_ characters and a NUL; allocated with the header
  };

  // Position iterator over the characters; positions count from 0.
  class IteratorConst {
   public:
    IteratorConst() = default;
    IteratorConst(StringN const& s, U32 pos) : s_(s.view()), pos_(pos) {}
    U32 position() const { return pos_; }
    bool atEnd() const { return pos_ >= s_.size(); }
    char operator*() const { return s_[pos_]; }
    IteratorConst& operator++() {
      ++pos_;
      return *this;
    }
    IteratorConst& operator+=(U32 n) {
      pos_ += n;
      return *this;
    }
    // The characters from here to `end`.
    std::string_view rest(IteratorConst const& end) const {
      return pos_ < end.pos_ ? s_.substr(pos_, end.pos_ - pos_)
                             : std::string_view{};
    }
    friend bool operator==(IteratorConst const& a, IteratorConst const& b) {
      return a.pos_ == b.pos_;
    }

   private:
    std::string_view s_;
    U32 pos_ = 0;
  };
  using Iterator = IteratorConst;

  StringN() = default;
  StringN(char const* s) : StringN(std::string_view(s ? s : "")) {}
  StringN(std::string_view s)
      : data_(s.empty() ? nullptr : Data::create(s.data(), s.size())) {}
  StringN(std::string const& s) : StringN(std::string_view(s)) {}

  U32 size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Always NUL-terminated.
  char const* c_str() const { return data_ ? data_->text() : ""; }
  std::string_view view() const {
    return data_ ? data_->view() : std::string_view{};
  }
  std::string stdString() const { return std::string(view()); }
  U32 hash() const { return data_ ? data_->hash() : emptyHash(); }
  Data const* data() const { return data_.ptr(); }

  IteratorConst begin() const { return IteratorConst(*this, 0); }
  IteratorConst end() const { return IteratorConst(*this, size()); }

  friend bool operator==(StringN const& a, StringN const& b) {
    if (a.data_ == b.data_) return true;
    if (!a.data_ || !b.data_) return false;
    return *a.data_ == *b.data_;
  }
  friend bool operator<(StringN const& a, StringN const& b) {
    return a.view() < b.view();
  }
  friend bool operator==(StringN const& a, char const* b) {
    return a.view() == b;
  }

  // Hash of a byte string: well mixed in every bit, low bits included.
  KIV_EXPORT static U32 hashOf(std::string_view s);
  static U32 emptyHash() { return hashOf({}); }

 private:
  friend class Kiv::StringRoom;
  StringN(Ptr<Data> d, StringRoom const*) : data_(std::move(d)) {}
  Ptr<Data> data_;
};

extern template class KIV_EXPORT StringN<unsigned char>;

// General text.
class String8 : public StringN<unsigned char> {
 public:
  using StringN::StringN;
  String8() = default;
  explicit String8(StringN const& s) : StringN(s) {}
};

// An entity name or other identifier; the same data as a String8, a separate
// type so that values, registry entries and overloads can tell them apart.
class Name : public StringN<unsigned char> {
 public:
  using StringN::StringN;
  Name() = default;
  explicit Name(StringN const& s) : StringN(s) {}

  // Type object of the name value type, "Kiv::Name".
  KIV_EXPORT static KivType* _fwkType();
};

// One block for the strings of an entity made from one message, in place
// of a heap block each: made with the bytes they will take (bytesFor of
// each), it places every string that still fits and makes the rest on the
// heap. Every string placed keeps its own count and lives exactly as long
// as one on the heap would; the block goes with the last of them, or with
// the room when it placed none.
class KIV_EXPORT StringRoom {
  using Data = StringN<unsigned char>::Data;

 public:
  static constexpr U32 kUnit = StringN<unsigned char>::Data::kRoomUnit;
  // The largest block: every placed string starts within 127 units, so
  // its offset fits the bits it has.
  static constexpr U32 kMaxBytes = 128 * kUnit;

  // Room for `bytes` of strings (bytesFor each), cut to what the largest
  // block holds; 0 makes no block.
  explicit StringRoom(U32 bytes);
  ~StringRoom();
  StringRoom(StringRoom const&) = delete;
  StringRoom& operator=(StringRoom const&) = delete;

  // The bytes a string of n characters takes in a room.
  static constexpr U32 bytesFor(std::size_t n) {
    return static_cast<U32>((offsetof(Data, text_) + n + 1 + kUnit - 1) &
                            ~std::size_t{kUnit - 1});
  }

  String8 string(std::string_view s);
  // Bytes still free.
  U32 free() const { return size_ - used_; }

 private:
  // The block starts with the count of its owners: the room while it
  // lives, and each string placed while it is counted.
  static constexpr U32 kHeader = kUnit;
  U8* block_ = nullptr;
  U32 used_ = kHeader;
  U32 size_ = kHeader;

  friend class StringN<unsigned char>::Data;
  static void blockRelease(U8* block);
};

KIV_EXPORT String8 operator+(StringN<unsigned char> const& a,
                             StringN<unsigned char> const& b);
KIV_EXPORT String8 operator+(StringN<unsigned char> const& a, char const* b);
KIV_EXPORT String8 operator+(char const* a, StringN<unsigned char> const& b);

}  // namespace Kiv

template <>
struct std::hash<Kiv::String8> {
  std::size_t operator()(Kiv::String8 const& s) const { return s.hash(); }
};
template <>
struct std::hash<Kiv::Name> {
  std::size_t operator()(Kiv::Name const& s) const { return s.hash(); }
};
