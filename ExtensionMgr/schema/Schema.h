// The Extension schema as compile-time tables: types, attributes with ids,
// value types and roles, the flag words of each role, collections and
// enumerations. Registration, the entities and the generic interface read
// these tables; no id or flag word is written anywhere else.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ExtensionMgr/Export.h"
#include "Kiv/Types.h"

namespace Kiv {
class KivAttr;
class KivType;
}  // namespace Kiv

namespace Extension::schema {

using Kiv::AttributeId;

// What an attribute is to the type registry. Each role has one flag pair.
enum class Role : std::uint8_t {
  nondestructing,         // framework: isNondestructing
  hasAttrLogInterface,    // framework: kivHasAttrLogInterface
  fwkKey,                 // framework: the entity's key in its collection
  ctorParam,              // constructor parameter, stored
  entityName,             // the entity's own name
  fromKey,                // read-only, taken from the key
  constant,               // constant
  mutableScalar,          // stored scalar with a mutator
  computed,               // computed from the value
  enumerator,             // an enumerator of an enumeration
  owningCollection,       // owning (instantiating) collection
  referencingCollection,  // referencing collection
};

struct RoleFlags {
  Kiv::U32 word0;
  Kiv::U32 word1;
  int introspection;  // -1: not given (collections)
};

inline constexpr RoleFlags roleFlags(Role r) {
  switch (r) {
    case Role::nondestructing:
      return {0x2043, 0x1000000, 0};
    case Role::hasAttrLogInterface:
      return {0x22001, 0x400, 8};
    case Role::fwkKey:
      return {0x200001, 0x400, 0};
    case Role::ctorParam:
      return {0x220109, 0x40000400, 2};
    case Role::entityName:
      return {0x220001, 0x400, 0};
    case Role::fromKey:
      return {0x220001, 0x40000400, 0};
    case Role::constant:
      return {0x220001, 0x40000410, 0};
    case Role::mutableScalar:
      return {0x220143, 0x1000400, 2};
    case Role::computed:
      return {0x20001, 0x400, 8};
    case Role::enumerator:
      return {0x20001, 0x40200400, 0};
    case Role::owningCollection:
      return {0x9a20143, 0x11000400, -1};
    case Role::referencingCollection:
      return {0x9a20143, 0x1000400, -1};
  }
  return {0, 0, -1};
}

// Value types an attribute can have, with their registered type names.
enum class ValueType : std::uint8_t {
  Bool,
  U32,
  U64,
  String8,
  Name,
  InfoKey,
  Presence,
  Status,
  Format,
  InitializationStatus,
  InstallationConfig,
  Rpm,
  Info,
};

inline constexpr std::string_view typeName(ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return "bool";
    case ValueType::U32:
      return "U32";
    case ValueType::U64:
      return "U64";
    case ValueType::String8:
      return "Kiv::String8";
    case ValueType::Name:
      return "Kiv::Name";
    case ValueType::InfoKey:
      return "Extension::InfoKey";
    case ValueType::Presence:
      return "Extension::Info::Presence";
    case ValueType::Status:
      return "Extension::Info::Status";
    case ValueType::Format:
      return "Extension::Info::Format";
    case ValueType::InitializationStatus:
      return "Extension::Status::InitializationStatus";
    case ValueType::InstallationConfig:
      return "Extension::InstallationConfig";
    case ValueType::Rpm:
      return "Extension::Rpm";
    case ValueType::Info:
      return "Extension::Info";
  }
  return {};
}

// A constructor or element-factory parameter: registered name and type name.
struct Param {
  std::string_view name;
  std::string_view typeName;
};

struct CollectionDesc {
  ValueType element;
  ValueType key;
  std::string_view keyAttr;
  std::span<Param const> factoryParams;  // empty: elements are existing objects
  int ordering;                          // 1 true, 0 false, -1 not given
  Kiv::U32 kindCode;
};

struct AttrDesc {
  std::string_view name;
  AttributeId id;
  ValueType type;
  Role role;
  CollectionDesc const* collection;  // null for scalars
  RoleFlags flags() const { return roleFlags(role); }
};

struct EnumeratorDesc {
  std::string_view name;
  Kiv::U32 value;
};

struct EnumDesc {
  std::string_view qualifiedName;  // "Extension::Info::Format"
  std::string_view prefix;         // in out-of-range texts: "Info::Format"
  std::string_view shortName;      // in name errors: "Format"
  std::span<EnumeratorDesc const> enumerators;
};

enum class Kind : std::uint8_t { entity, valueType, enumeration };

struct TypeDesc {
  std::string_view qualifiedName;
  Kind kind;
  std::string_view base;  // empty: none
  std::span<Param const> ctorParams;
  std::span<AttrDesc const> attrs;         // in declaration order
  std::span<EnumDesc const* const> enums;  // nested, declared after the copies
};

// ---- Enumerations: X(name, value)

#define EXTMGR_PRESENCE_ENUMERATORS(X) X(absent, 0) X(present, 1)
#define EXTMGR_STATUS_ENUMERATORS(X) \
  X(notInstalled, 0) X(installed, 1) X(forceInstalled, 2)
#define EXTMGR_FORMAT_ENUMERATORS(X) X(formatRpm, 0) X(formatSwix, 1)
#define EXTMGR_INITIALIZATIONSTATUS_ENUMERATORS(X) \
  X(notInitialized, 0) X(inProgress, 1) X(completed, 2) X(failed, 3)

// The enumerations: X(owning class, enumeration, descriptor in schema::).
#define EXTMGR_ENUMS(X)        \
  X(Info, Presence, kPresence) \
  X(Info, Status, kStatus)     \
  X(Info, Format, kFormat)     \
  X(Status, InitializationStatus, kInitializationStatus)

#define EXTMGR_ENUMERATOR_DECL(n, v) n = v,
#define EXTMGR_ENUMERATOR_DESC(n, v) EnumeratorDesc{#n, v},

inline constexpr EnumeratorDesc kPresenceEnumerators[] = {
    EXTMGR_PRESENCE_ENUMERATORS(EXTMGR_ENUMERATOR_DESC)};
inline constexpr EnumeratorDesc kStatusEnumerators[] = {
    EXTMGR_STATUS_ENUMERATORS(EXTMGR_ENUMERATOR_DESC)};
inline constexpr EnumeratorDesc kFormatEnumerators[] = {
    EXTMGR_FORMAT_ENUMERATORS(EXTMGR_ENUMERATOR_DESC)};
inline constexpr EnumeratorDesc kInitializationStatusEnumerators[] = {
    EXTMGR_INITIALIZATIONSTATUS_ENUMERATORS(EXTMGR_ENUMERATOR_DESC)};

inline constexpr EnumDesc kPresence{"Extension::Info::Presence",
                                    "Info::Presence", "Presence",
                                    kPresenceEnumerators};
inline constexpr EnumDesc kStatus{"Extension::Info::Status", "Info::Status",
                                  "Status", kStatusEnumerators};
inline constexpr EnumDesc kFormat{"Extension::Info::Format", "Info::Format",
                                  "Format", kFormatEnumerators};
inline constexpr EnumDesc kInitializationStatus{
    "Extension::Status::InitializationStatus", "Status::InitializationStatus",
    "InitializationStatus", kInitializationStatusEnumerators};

// ---- Collections

inline constexpr Param kInstallationFactory[] = {{"filename", "Kiv::String"},
                                                 {"index", "U32"}};
inline constexpr Param kRpmFactory[] = {{"name", "Kiv::Name"}};
inline constexpr Param kInfoFactory[] = {{"key", "Extension::InfoKey"}};

inline constexpr CollectionDesc kInstallationColl{ValueType::InstallationConfig,
                                                  ValueType::U32,
                                                  "index",
                                                  kInstallationFactory,
                                                  1,
                                                  0x22};
inline constexpr CollectionDesc kRpmColl{
    ValueType::Rpm, ValueType::Name, "name", kRpmFactory, 0, 0x22};
inline constexpr CollectionDesc kInstalledRpmColl{
    ValueType::Rpm, ValueType::Name, "name", {}, -1, 0x22};
inline constexpr CollectionDesc kInfoColl{
    ValueType::Info, ValueType::InfoKey, "key", kInfoFactory, 0, 0x22};

// ---- Attributes: X(name, id, value type, role, collection), in declaration
// order. Model attributes count from 258 in every entity type.

#define EXTMGR_INSTALLATIONCONFIG_ATTRS(X)                           \
  X(isNondestructing, 6, Bool, nondestructing, nullptr)              \
  X(kivHasAttrLogInterface, 154, Bool, hasAttrLogInterface, nullptr) \
  X(filename, 258, String8, ctorParam, nullptr)                      \
  X(index, 259, U32, ctorParam, nullptr)                             \
  X(force, 260, Bool, mutableScalar, nullptr)                        \
  X(fwkKey, 0, U32, fwkKey, nullptr)

#define EXTMGR_CONFIG_ATTRS(X)                                       \
  X(isNondestructing, 6, Bool, nondestructing, nullptr)              \
  X(kivHasAttrLogInterface, 154, Bool, hasAttrLogInterface, nullptr) \
  X(extensionsDirDefault, 258, String8, constant, nullptr)           \
  X(extensionsDir, 259, String8, mutableScalar, nullptr)             \
  X(installation, 260, InstallationConfig, owningCollection, &kInstallationColl)

#define EXTMGR_RPM_ATTRS(X)                                          \
  X(isNondestructing, 6, Bool, nondestructing, nullptr)              \
  X(kivHasAttrLogInterface, 154, Bool, hasAttrLogInterface, nullptr) \
  X(filename, 258, Name, entityName, nullptr)                        \
  X(packageName, 259, String8, mutableScalar, nullptr)               \
  X(version, 260, String8, mutableScalar, nullptr)                   \
  X(release, 261, String8, mutableScalar, nullptr)                   \
  X(vendor, 262, String8, mutableScalar, nullptr)                    \
  X(summary, 263, String8, mutableScalar, nullptr)                   \
  X(description, 264, String8, mutableScalar, nullptr)               \
  X(url, 265, String8, mutableScalar, nullptr)                       \
  X(license, 266, String8, mutableScalar, nullptr)                   \
  X(installedSize, 267, U64, mutableScalar, nullptr)                 \
  X(fwkKey, 0, Name, fwkKey, nullptr)

#define EXTMGR_INFOKEY_ATTRS(X)               \
  X(filename, 2, String8, ctorParam, nullptr) \
  X(generation, 3, U32, ctorParam, nullptr)   \
  X(hash, 4, U32, computed, nullptr)

#define EXTMGR_INFO_ATTRS(X)                                           \
  X(isNondestructing, 6, Bool, nondestructing, nullptr)                \
  X(kivHasAttrLogInterface, 154, Bool, hasAttrLogInterface, nullptr)   \
  X(key, 258, InfoKey, ctorParam, nullptr)                             \
  X(filename, 259, String8, fromKey, nullptr)                          \
  X(generation, 260, U32, fromKey, nullptr)                            \
  X(filepath, 261, String8, mutableScalar, nullptr)                    \
  X(presence, 262, Presence, mutableScalar, nullptr)                   \
  X(presenceDetail, 263, String8, mutableScalar, nullptr)              \
  X(status, 264, Status, mutableScalar, nullptr)                       \
  X(statusDetail, 265, String8, mutableScalar, nullptr)                \
  X(format, 266, Format, mutableScalar, nullptr)                       \
  X(primaryRpm, 267, String8, mutableScalar, nullptr)                  \
  X(rpm, 268, Rpm, owningCollection, &kRpmColl)                        \
  X(installedRpm, 269, Rpm, referencingCollection, &kInstalledRpmColl) \
  X(fwkKey, 0, InfoKey, fwkKey, nullptr)

#define EXTMGR_STATUS_ATTRS(X)                                               \
  X(isNondestructing, 6, Bool, nondestructing, nullptr)                      \
  X(kivHasAttrLogInterface, 154, Bool, hasAttrLogInterface, nullptr)         \
  X(info, 258, Info, owningCollection, &kInfoColl)                           \
  X(initializationStatus, 259, InitializationStatus, mutableScalar, nullptr) \
  X(initializationStatusDetail, 260, String8, mutableScalar, nullptr)

#define EXTMGR_ATTR_ID(n, id, t, r, c) n = id,
#define EXTMGR_ATTR_DESC(n, id, t, r, c) \
  AttrDesc{#n, id, ValueType::t, Role::r, c},

// Attribute ids by type: attr::Rpm::description is 264.
namespace attr {
struct InstallationConfig {
  enum : AttributeId { EXTMGR_INSTALLATIONCONFIG_ATTRS(EXTMGR_ATTR_ID) };
};
struct Config {
  enum : AttributeId { EXTMGR_CONFIG_ATTRS(EXTMGR_ATTR_ID) };
};
struct Rpm {
  enum : AttributeId { EXTMGR_RPM_ATTRS(EXTMGR_ATTR_ID) };
};
struct InfoKey {
  enum : AttributeId { EXTMGR_INFOKEY_ATTRS(EXTMGR_ATTR_ID) };
};
struct Info {
  enum : AttributeId { EXTMGR_INFO_ATTRS(EXTMGR_ATTR_ID) };
};
struct Status {
  enum : AttributeId { EXTMGR_STATUS_ATTRS(EXTMGR_ATTR_ID) };
};
}  // namespace attr

inline constexpr AttrDesc kInstallationConfigAttrs[] = {
    EXTMGR_INSTALLATIONCONFIG_ATTRS(EXTMGR_ATTR_DESC)};
inline constexpr AttrDesc kConfigAttrs[] = {
    EXTMGR_CONFIG_ATTRS(EXTMGR_ATTR_DESC)};
inline constexpr AttrDesc kRpmAttrs[] = {EXTMGR_RPM_ATTRS(EXTMGR_ATTR_DESC)};
inline constexpr AttrDesc kInfoKeyAttrs[] = {
    EXTMGR_INFOKEY_ATTRS(EXTMGR_ATTR_DESC)};
inline constexpr AttrDesc kInfoAttrs[] = {EXTMGR_INFO_ATTRS(EXTMGR_ATTR_DESC)};
inline constexpr AttrDesc kStatusAttrs[] = {
    EXTMGR_STATUS_ATTRS(EXTMGR_ATTR_DESC)};

// The value attribute every enumeration carries.
inline constexpr std::string_view kEnumValueAttr = "value";

// ---- Types, in registration order

inline constexpr Param kInstallationConfigCtor[] = {
    {"name", "Kiv::Name"}, {"filename", "Kiv::String"}, {"index", "U32"}};
inline constexpr Param kNameCtor[] = {{"name", "Kiv::Name"}};
inline constexpr Param kInfoKeyCtor[] = {{"filename", "Kiv::String"},
                                         {"generation", "U32"}};
inline constexpr Param kInfoCtor[] = {{"key", "Extension::InfoKey"}};

inline constexpr EnumDesc const* kInfoEnums[] = {&kPresence, &kStatus,
                                                 &kFormat};
inline constexpr EnumDesc const* kStatusEnums[] = {&kInitializationStatus};

inline constexpr TypeDesc kInstallationConfigType{
    "Extension::InstallationConfig",
    Kind::entity,
    "Kiv::Entity",
    kInstallationConfigCtor,
    kInstallationConfigAttrs,
    {}};
inline constexpr TypeDesc kConfigType{"Extension::Config", Kind::entity,
                                      "Kiv::Entity",       kNameCtor,
                                      kConfigAttrs,        {}};
inline constexpr TypeDesc kRpmType{
    "Extension::Rpm", Kind::entity, "Kiv::Entity", kNameCtor, kRpmAttrs, {}};
inline constexpr TypeDesc kInfoKeyType{
    "Extension::InfoKey", Kind::valueType, "", kInfoKeyCtor, kInfoKeyAttrs, {}};
inline constexpr TypeDesc kInfoType{"Extension::Info", Kind::entity,
                                    "Kiv::Entity",     kInfoCtor,
                                    kInfoAttrs,        kInfoEnums};
inline constexpr TypeDesc kStatusType{"Extension::Status", Kind::entity,
                                      "Kiv::Entity",       kNameCtor,
                                      kStatusAttrs,        kStatusEnums};

inline constexpr TypeDesc const* kTypes[] = {&kInstallationConfigType,
                                             &kConfigType,
                                             &kRpmType,
                                             &kInfoKeyType,
                                             &kInfoType,
                                             &kStatusType};

// The attribute of `type` with id `id`, or null.
inline constexpr AttrDesc const* findAttr(std::span<AttrDesc const> attrs,
                                          AttributeId id) {
  for (auto const& a : attrs)
    if (a.id == id) return &a;
  return nullptr;
}
inline constexpr AttrDesc const* findAttr(std::span<AttrDesc const> attrs,
                                          std::string_view name) {
  for (auto const& a : attrs)
    if (a.name == name) return &a;
  return nullptr;
}

// Name of a model attribute (id 258 upward) of an entity type; empty for any
// other id, which the framework names.
inline constexpr std::string_view modelAttrName(std::span<AttrDesc const> attrs,
                                                AttributeId id) {
  if (id < 258) return {};
  AttrDesc const* a = findAttr(attrs, id);
  return a ? a->name : std::string_view{};
}

// Filled by the load-time registration (ExtensionMgr/ExtensionMgr.h), read
// by the layers below it.
//
// The attribute-descriptor cache: the descriptor of attribute `id` of the
// entity type `type` (one of kTypes), looked up once when the library was
// loaded. Cached are isNondestructing and every attribute with a mutator;
// null for any other attribute, and for all of them if the registration had
// not run at load.
EXTMGR_EXPORT Kiv::KivAttr const* cachedAttr(TypeDesc const& type,
                                             Kiv::AttributeId id);

// The type object of a value type of the schema.
EXTMGR_EXPORT Kiv::KivType* valueTypeObject(ValueType v);

}  // namespace Extension::schema

// ---- Text conversions of the enumerations and the InfoKey value type

#include <iosfwd>
#include <utility>

#include "ExtensionMgr/Export.h"
#include "Kiv/String.h"
#include "Kiv/Text.h"

namespace Extension::schema {

// One implementation for the four enumerations, driven by their EnumDesc.
// Name of `v`; a value that is no enumerator gives "<prefix>(<signed v>)".
EXTMGR_EXPORT Kiv::String8 enumName(EnumDesc const& e, Kiv::U32 v);
// `n` if it is an enumerator's value; otherwise a range error naming the
// prefix.
EXTMGR_EXPORT Kiv::U32 enumFromNumber(EnumDesc const& e, unsigned n);
// Value of the enumerator named exactly `s`; otherwise a range error naming
// the short name.
EXTMGR_EXPORT Kiv::U32 enumFromName(EnumDesc const& e, Kiv::String8 const& s);
// Reads one string token at `it` and converts it by name.
EXTMGR_EXPORT Kiv::U32 enumParse(EnumDesc const& e,
                                 Kiv::String8::IteratorConst& it,
                                 Kiv::String8::IteratorConst const& end);

}  // namespace Extension::schema

namespace Kiv {
struct StreamBogon;
namespace NboAttrLog {
class In;
}  // namespace NboAttrLog
}  // namespace Kiv

namespace Extension {

// Key of an Info: extension file name and generation. A plain value; copies
// share the file name's string data.
class EXTMGR_EXPORT InfoKey {
 public:
  class _Type;
  class GenericIf_;
  static Kiv::KivType* _fwkType();
  Kiv::KivType* fwkType() const;

  InfoKey(Kiv::String8 filename = {}, Kiv::U32 generation = 0)
      : filename_(std::move(filename)), generation_(generation) {}
  // Reads a key as the attribute log carries it: the file name, then the
  // generation. The reader's errors pass on; a null stream raises
  // RangeException.
  InfoKey(Kiv::NboAttrLog::In* in, Kiv::StreamBogon);

  Kiv::String8 const& filename() const { return filename_; }
  Kiv::U32 generation() const { return generation_; }

  // Unsigned arithmetic, so every step wraps modulo 2^32.
  Kiv::U32 hash() const {
    Kiv::U32 const g = generation_;
    return g ^ (filename_.hash() + 0x9e3779b9u + (g << 6) + (g >> 2));
  }

  bool operator==(InfoKey const& o) const {
    return filename_ == o.filename_ && generation_ == o.generation_;
  }
  bool operator!=(InfoKey const& o) const { return !(*this == o); }
  // File name first, then generation as a number.
  bool operator<(InfoKey const& o) const {
    if (filename_ < o.filename_) return true;
    return filename_ == o.filename_ && generation_ < o.generation_;
  }
  bool operator<=(InfoKey const& o) const { return !(o < *this); }
  bool operator>(InfoKey const& o) const { return !(*this <= o); }
  bool operator>=(InfoKey const& o) const { return !(*this < o); }

 private:
  Kiv::String8 filename_;
  Kiv::U32 generation_;
};

// filename/generation, the number through the stream's integer output.
EXTMGR_EXPORT std::ostream& operator<<(std::ostream& os, InfoKey const& k);
// 'filename/generation', nothing escaped.
EXTMGR_EXPORT Kiv::String8 valueToStrep(InfoKey const& k);
// Reads 'filename/generation'. The name runs to the first '/', so a name
// holding '/' does not read back; quotes inside the name are taken as text.
EXTMGR_EXPORT InfoKey sequenceToValue(Kiv::String8::IteratorConst& it,
                                      Kiv::String8::IteratorConst const& end,
                                      InfoKey*);

}  // namespace Extension
