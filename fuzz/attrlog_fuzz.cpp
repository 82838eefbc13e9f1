// Feeds arbitrary bytes to the attribute-log reader, in chunks of the sizes
// the first byte picks, and reads every value each frame claims to hold.
// The reader may raise Kiv exceptions; it must never crash, read out of
// bounds or grow without bound.
#include <cstddef>
#include <cstdint>

#include "Kiv/Exception.h"
#include "Kiv/NboAttrLog.h"

namespace {

void readFrames(Kiv::NboAttrLog::In& in, Kiv::StringAssembly& pieces) {
  Kiv::NboAttrLog::MsgHeader h;
  while (in.nextHeader(h)) {
    while (in.bytesLeft()) {
      switch (in.peekTag()) {
        case Kiv::Wire::kToken:
          in.nextToken();
          break;
        case Kiv::Wire::kSection:
          in.nextSection();
          break;
        case Kiv::Wire::kBool:
          in.nextbool();
          break;
        case Kiv::Wire::kInt:
          in.nextint();
          break;
        case Kiv::Wire::kU16:
          in.nextU16();
          break;
        case Kiv::Wire::kU32:
          in.nextU32();
          break;
        case Kiv::Wire::kU64:
          in.nextU64();
          break;
        case Kiv::Wire::kEntityId:
          in.nextEntityId();
          break;
        case Kiv::Wire::kString:
        case Kiv::Wire::kShortString:
          in.nextString();
          break;
        case Kiv::Wire::kPiece:
          in.nextPiece(pieces);
          break;
        case Kiv::Wire::kTypeId:
          in.nextTypeId();
          break;
        default:
          in.nextBytes(1);
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  std::size_t const chunk = 1 + data[0] % 64;
  ++data;
  --size;
  auto in = Kiv::make<Kiv::NboAttrLog::In>(Kiv::Connection::Out::kMinCapacity);
  Kiv::StringAssembly pieces;
  try {
    while (size > 0) {
      auto n = static_cast<Kiv::U32>(size < chunk ? size : chunk);
      Kiv::U32 taken = in->receive(data, n);
      data += taken;
      size -= taken;
      readFrames(*in, pieces);
      if (taken == 0) break;  // a frame larger than the buffer
    }
  } catch (Kiv::Exception const&) {
  }
  return 0;
}
