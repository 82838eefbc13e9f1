#include "Kiv/String.h"

#include <cstddef>
#include <limits>
#include <new>

#include "Kiv/Exception.h"

namespace Kiv {

template <class C>
Ptr<typename StringN<C>::Data> StringN<C>::Data::create(char const* text,
                                                        std::size_t size) {
  if (size > std::numeric_limits<U32>::max() - sizeof(Data))
    throwRangeException("string too long");
  void* mem = ::operator new(offsetof(Data, text_) + size + 1);
  Data* d = new (mem) Data(static_cast<U32>(size));
  std::memcpy(d->text_, text, size);
  d->text_[size] = '\0';
  return Ptr<Data>::adopt(d);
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
