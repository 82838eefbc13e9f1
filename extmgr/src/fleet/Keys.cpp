/*
 * Builds and takes apart the dotted keys under which fleet state is stored. Names pass through
 * encodeToken() first, so a dot inside a name cannot be mistaken for a separator, and
 * parseStatusKey() splits on dots before it decodes. Both directions allow one spelling per token,
 * so a decoded key encodes back to the same text. devicePermissions() uses the same encoding to
 * limit a device's user to its own keys.
 */
#include "fleet/Keys.h"

#include <charconv>
#include <vector>

namespace extmgr::fleet {

namespace {

// Explicit ASCII ranges keep the result independent of the locale, which isalnum() would not.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so never read
}

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and the caller can refuse them. The
// views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t const dot = s.find('.', at);
    out.push_back(s.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

}  // namespace

std::string encodeToken(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    // A plain char may be negative for non-ASCII bytes and would then index outside kHex. Byte
    // 0xC3 gives 12 and 3, written "=C3".
    auto const c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      out += ch;
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> decodeToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    auto const c = static_cast<unsigned char>(token[i]);
    if (plain(c)) {
      out += token[i];
      continue;
    }
    // Two more characters must follow the '='. In "a=2" it stands at 1, and 1 + 2 reaches the size
    // 3, so the token is refused.
    if (c != '=' || i + 2 >= token.size()) return std::nullopt;
    int const hi = hexValue(token[i + 1]), lo = hexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto const b = static_cast<unsigned char>(hi * 16 + lo);
    // A byte that is written plain never comes escaped: one spelling each.
    if (plain(b)) return std::nullopt;
    out += static_cast<char>(b);
    // Skips the two digits; the loop's own step moves past the '='.
    i += 2;
  }
  return out;
}

std::string infoKey(std::string const& device, std::string const& file,
                    unsigned generation) {
  return encodeToken(device) + "." + encodeToken(file) + "." +
         std::to_string(generation);
}

std::string deviceKey(std::string const& device, char const* what) {
  return encodeToken(device) + "." + what;
}

std::string groupKey(std::string const& group) {
  return "group." + encodeToken(group);
}

// Two tokens make a device-level key, whose second token is taken as it stands; three make an Info
// key, whose file name is decoded.
std::optional<StatusKey> parseStatusKey(std::string_view key) {
  std::vector<std::string_view> const t = split(key);
  if (t.size() < 2 || t.size() > 3) return std::nullopt;
  auto device = decodeToken(t[0]);
  if (!device) return std::nullopt;
  StatusKey k;
  k.device = std::move(*device);
  if (t.size() == 2) {
    if (t[1].empty()) return std::nullopt;
    k.what = std::string(t[1]);
    return k;
  }
  auto file = decodeToken(t[1]);
  unsigned gen = 0;
  auto const [p, ec] =
      std::from_chars(t[2].data(), t[2].data() + t[2].size(), gen);
  // from_chars() stops at the first non-digit, so comparing the end pointer refuses "12x". An
  // empty token fails the error check first, before its first character is read. Zero and leading
  // zeros are refused because infoKey() does not write "07" for 7.
  if (!file || ec != std::errc() || p != t[2].data() + t[2].size() ||
      gen == 0 || t[2][0] == '0')
    return std::nullopt;
  k.what = "info";
  k.file = std::move(*file);
  k.generation = gen;
  return k;
}

// The wildcards '*' and '>' in a device name are escaped ("=2A", "=3E"), so a name cannot widen
// the subjects it is put into.
std::string devicePermissions(std::string const& device) {
  std::string allow =
      "\"$KV." + std::string(kStatusBucket) + "." + encodeToken(device) +
      ".>\", \"$JS.API.INFO\", \"$JS.API.STREAM.NAMES\", \"$JS.FC.>\"";
  for (char const* b : {kStatusBucket, kDesiredBucket}) {
    // JetStream keeps a key-value bucket in a stream named "KV_" plus the bucket's name.
    std::string const s = std::string("KV_") + b;
    for (char const* api :
         {"STREAM.INFO.", "STREAM.MSG.GET.", "CONSUMER.CREATE."})
      allow += ", \"$JS.API." + std::string(api) + s + "\"";
    // These subjects carry further tokens after the stream name, hence the ".>"; those in the loop
    // above end with it.
    for (char const* api :
         {"CONSUMER.CREATE.", "CONSUMER.DELETE.", "DIRECT.GET."})
      allow += ", \"$JS.API." + std::string(api) + s + ".>\"";
  }
  return "{publish: {allow: [" + allow +
         "]}, subscribe: {allow: [\"_INBOX.>\"]}}";
}

}  // namespace extmgr::fleet
