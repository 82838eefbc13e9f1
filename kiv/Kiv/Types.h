// Scalar vocabulary shared by the framework and its modules.
#pragma once

#include <cstdint>

namespace Kiv {

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

// Attribute ids are per type; a negated id in a log message is a deletion.
using AttributeId = std::int32_t;

// Ids of the attributes the framework itself declares on every entity.
namespace FwkAttr {
inline constexpr AttributeId fwkKey = 0;
inline constexpr AttributeId name = 1;
inline constexpr AttributeId parent = 2;
inline constexpr AttributeId zeroReferences = 5;
inline constexpr AttributeId isNondestructing = 6;
inline constexpr AttributeId kivHasAttrLogInterface = 154;
}  // namespace FwkAttr

}  // namespace Kiv
