/*
 * Stores strings as counted blocks with their text inline, either each in its own allocation or
 * packed into a shared StringRoom block. A room's block begins with an owner count: one for the
 * room and one for each string placed in it. The block is freed when the last owner goes, so
 * strings may outlive their room.
 */
#include "Kiv/String.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

#include "Kiv/Exception.h"

namespace Kiv {

template <class C>
Ptr<typename StringN<C>::Data> StringN<C>::Data::create(char const* text,
                                                        std::size_t size) {
  // Keeps the length within U32 and the allocation size below from wrapping.
  if (size > std::numeric_limits<U32>::max() - sizeof(Data))
    throwRangeException("string too long");
  // The text starts inside Data, so the size is its offset plus the bytes plus one for the closing
  // zero.
  void* mem = ::operator new(offsetof(Data, text_) + size + 1);
  Data* d = new (mem) Data(static_cast<U32>(size));
  std::memcpy(d->text_, text, size);
  d->text_[size] = '\0';
  return Ptr<Data>::adopt(d);
}

template <class C>
typename StringN<C>::Data* StringN<C>::Data::placedAt(void* mem, U8 roomUnits,
                                                      char const* text,
                                                      U32 size) {
  Data* d = new (mem) Data(size, roomUnits);
  std::memcpy(d->text_, text, size);
  d->text_[size] = '\0';
  return d;
}

template <class C>
void StringN<C>::Data::roomRelease() const {
  auto* self = reinterpret_cast<U8*>(const_cast<Data*>(this));
  // The string stores its distance from the block's start in units, which leads back to the owner
  // count.
  StringRoom::blockRelease(self - roomUnits() * kRoomUnit);
}

// FNV-1a over the bytes, then a murmur3 finalizer: FNV alone leaves the low
// bits of short keys poorly mixed, and the maps pick buckets by them.
template <class C>
U32 StringN<C>::hashOf(std::string_view s) {
  U64 h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<U32>(h);
}

template class StringN<unsigned char>;

// ---- StringRoom

namespace {
U32& ownersOf(U8* block) { return *reinterpret_cast<U32*>(block); }
}  // namespace

StringRoom::StringRoom(U32 bytes) {
  if (bytes == 0) return;
  size_ = std::min(bytes, kMaxBytes - kHeader) + kHeader;
  block_ = static_cast<U8*>(::operator new(size_));
  new (block_) U32(1);
}

StringRoom::~StringRoom() {
  if (block_) blockRelease(block_);
}

void StringRoom::blockRelease(U8* block) {
  // Adding all ones subtracts one: with two strings the count is 3, and it takes the room and both
  // strings to bring it to 0.
  if (detail::refWordAdd(ownersOf(block), ~U32{0}) == 0)
    ::operator delete(block);
}

String8 StringRoom::string(std::string_view s) {
  if (s.empty()) return {};
  // The plain size test comes first, so bytesFor sees only lengths below size_. What does not fit
  // gets its own allocation.
  if (s.size() >= size_ || bytesFor(s.size()) > free()) return String8(s);
  U32 const at = used_;
  used_ += bytesFor(s.size());
  // Counted before the string exists, since its release will take this count off again.
  detail::refWordAdd(ownersOf(block_), 1);
  Data* d = Data::placedAt(block_ + at, static_cast<U8>(at / kUnit), s.data(),
                           static_cast<U32>(s.size()));
  return String8(StringN<unsigned char>(Ptr<Data>::adopt(d), this));
}

namespace {
String8 concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return String8(s);
}
}  // namespace

String8 operator+(StringN<unsigned char> const& a,
                  StringN<unsigned char> const& b) {
  return concat(a.view(), b.view());
}
String8 operator+(StringN<unsigned char> const& a, char const* b) {
  return concat(a.view(), b);
}
String8 operator+(char const* a, StringN<unsigned char> const& b) {
  return concat(a, b.view());
}

}  // namespace Kiv
