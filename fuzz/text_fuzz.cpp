// Parses arbitrary text with every text form the module reads: strings,
// names, keys, enumerations and entity references. Parses may raise Kiv
// exceptions; they must never crash or read past the end of the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ExtensionMgr/ExtensionMgr.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Exception.h"
#include "Kiv/Reference.h"
#include "Kiv/Text.h"

namespace {

template <class T>
void parse(Kiv::String8 const& s) {
  try {
    Kiv::strepToValue(s, static_cast<T*>(nullptr));
  } catch (Kiv::Exception const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  Kiv::String8 s(std::string_view(reinterpret_cast<char const*>(data), size));
  parse<Kiv::String8>(s);
  parse<Kiv::Name>(s);
  parse<Kiv::U32>(s);
  parse<bool>(s);
  parse<Extension::InfoKey>(s);
  parse<Extension::Info::Format>(s);
  parse<Extension::Status::InitializationStatus>(s);
  parse<Kiv::Ptr<Extension::Info>>(s);
  parse<Kiv::Ptr<Extension::InstallationConfig>>(s);
  return 0;
}
