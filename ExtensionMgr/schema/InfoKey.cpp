#include <ostream>
#include <sstream>
#include <string>

#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/Exception.h"
#include "Kiv/NboAttrLog.h"

namespace Extension {

std::ostream& operator<<(std::ostream& os, InfoKey const& k) {
  Kiv::String8 const& name = k.filename();
  os.write(name.c_str(), static_cast<std::streamsize>(name.size()));
  os.put('/');
  return os << k.generation();
}

Kiv::String8 valueToStrep(InfoKey const& k) {
  std::ostringstream os;
  os << '\'' << k << '\'';
  return Kiv::String8(os.str());
}

namespace {

using It = Kiv::String8::IteratorConst;

// Also bounded by the iterator's own string, so a mismatched end cannot make
// the parse step outside the text.
bool more(It const& it, It const& end) {
  return it.position() < end.position() && !it.atEnd();
}

[[noreturn]] void premature() {
  throw Kiv::RangeException("premature end of Extension::InfoKey type",
                            Kiv::Exception::IdBitArray{});
}

Kiv::NboAttrLog::In& stream(Kiv::NboAttrLog::In* in) {
  if (!in) Kiv::throwRangeException("Extension::InfoKey: no stream to read");
  return *in;
}

}  // namespace

// Members initialise in declaration order, which is the log's order; a
// failing second read destroys the file name already read.
InfoKey::InfoKey(Kiv::NboAttrLog::In* in, Kiv::StreamBogon)
    : filename_(stream(in).nextString()), generation_(in->nextU32()) {}

InfoKey sequenceToValue(It& it, It const& end, InfoKey*) {
  if (!more(it, end) || *it != '\'') premature();
  ++it;
  std::string name;
  for (;;) {
    if (!more(it, end)) premature();
    if (*it == '/') break;
    name += *it;
    ++it;
  }
  ++it;
  // Taken modulo 2^32, as the key stores it.
  auto const generation = static_cast<Kiv::U32>(Kiv::dectol(it, end));
  if (!more(it, end) || *it != '\'') premature();
  ++it;
  return InfoKey(Kiv::String8(name), generation);
}

}  // namespace Extension
