// Store keys of the fleet buckets.
//
// A key token may hold only [A-Za-z0-9_-]; every other byte of a device or
// file name (dots, '=', spaces, non-ASCII bytes) is written as '=' and two
// upper-case hex digits, so "tools.swix" is "tools=2Eswix". The mapping is
// one to one and reversible; decodeToken() refuses anything encodeToken()
// cannot have made.
//
// Status bucket, written by the device's bridge only:
//   <device>.<file>.<generation>   one Info as JSON
//   <device>.init                  initializationStatus and its detail
//   <device>.heartbeat             time, interval and groups
//   <device>.config                the device's Config as it stands
//   <device>.applied               what the bridge did with the desired state
// Desired bucket, written by operators:
//   <device>                       a desired Config for one device
//   group.<name>                   a desired Config for a group
//   =start                         written once, so the bucket's stream has
//                                  a last sequence a compare-and-set expects
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace extmgr::fleet {

inline constexpr char const* kStatusBucket = "extmgr-status";
inline constexpr char const* kDesiredBucket = "extmgr-desired";
// A desired-bucket key no device or group has ('=' starts no encoding).
inline constexpr char const* kDesiredMarker = "=start";

std::string encodeToken(std::string_view raw);
// The raw bytes, or nullopt for a token encodeToken() never makes.
std::optional<std::string> decodeToken(std::string_view token);

std::string infoKey(std::string const& device, std::string const& file,
                    unsigned generation);
std::string deviceKey(std::string const& device, char const* what);
std::string groupKey(std::string const& group);

// A status-bucket key taken apart; `file` empty for a device-level key.
struct StatusKey {
  std::string device;
  std::string what;  // "info", or the device-level name ("heartbeat", ...)
  std::string file;
  unsigned generation = 0;
};
std::optional<StatusKey> parseStatusKey(std::string_view key);

// The server-configuration permissions of a device's user: publish only
// to its own status keys and to the JetStream calls a bridge makes (bind,
// read, watch), receive only replies.
std::string devicePermissions(std::string const& device);

}  // namespace extmgr::fleet
