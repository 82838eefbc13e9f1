/*
 * Decodes a recorded stream and prints it as text, in one pass from front to back. printLog feeds
 * the bytes to a LogIn, takes frame headers from it and passes each readable one to one Reader.
 * The Reader first turns the payload into a list of tagged values, then picks a wording from the
 * header's attribute id, its kind and the shape of that list. What earlier messages introduced
 * stays in the Reader: entity ids with their path and type, and strings still being put together
 * from pieces. Messages must therefore be handled in stream order, by the same Reader, or names
 * and long strings are lost.
 */
#include "client/LogDump.h"

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <variant>
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/GenericIf.h"
#include "Kiv/KivType.h"
#include "common/Text.h"

namespace extmgr {

namespace {

namespace NAL = Kiv::NboAttrLog;
using Kiv::AttributeId;
using Kiv::U32;
using Kiv::U64;
using Kiv::U8;

// One tagged value of a payload.
struct Value {
  // Tells which of the fields below hold the value; read() stores both string forms under the one
  // tag kString.
  U8 tag = 0;
  U64 number = 0;  // token, section, bool, integers, entity id
  std::int32_t integer = 0;
  std::string text;           // string, type id, piece bytes
  U32 total = 0, offset = 0;  // piece
};

// What the stream has told about an entity id: the path to print, and the type used to look up its
// attributes. The type is null when it could not be resolved; attributes then print by number.
struct Known {
  std::string path;
  Kiv::KivType const* type = nullptr;
};

std::string quote(std::string const& s) { return extmgr::quote(s); }

char const* markerName(U64 t) {
  switch (t) {
    case Kiv::StreamAdapter::attrTransactionBegin:
      return "begin";
    case Kiv::StreamAdapter::attrTransactionAbort:
      return "abort";
    case Kiv::StreamAdapter::attrTransactionEnd:
      return "end";
  }
  return "unknown";
}

char const* syncModeName(U64 m) {
  switch (m) {
    case Kiv::StreamAdapter::syncModeNone:
      return "none";
    case Kiv::StreamAdapter::syncModeSynced:
      return "synced";
    case Kiv::StreamAdapter::syncModeTransferring:
      return "transferring";
  }
  return "unknown";
}

// The framework's input, with a reader for one piece on its own: the
// public reader checks a piece against the string assembled so far, and a
// log reader wants to show every piece as it is.
class LogIn : public NAL::In {
 public:
  using NAL::In::In;
  // Tag, U32 total, U32 offset, U32 n, then n bytes.
  void piece(U32& total, U32& offset, std::string& bytes) {
    // Thirteen bytes: one for the tag, then three numbers of four bytes, which is why they are
    // read at offsets 1, 5 and 9. The length n has to be known before the bytes themselves can be
    // taken.
    U8 const* p = take(1 + 12, "piece");
    total = static_cast<U32>(Kiv::Wire::getBig(p + 1, 4));
    offset = static_cast<U32>(Kiv::Wire::getBig(p + 5, 4));
    U32 const n = static_cast<U32>(Kiv::Wire::getBig(p + 9, 4));
    U8 const* b = take(n, "piece bytes");
    bytes.assign(reinterpret_cast<char const*>(b), n);
  }
};

// Keeps the state of one stream. A second stream needs a Reader of its own, since the entity ids
// of the two would otherwise be mixed up.
class Reader {
 public:
  explicit Reader(std::ostream& out) : out_(out) {}

  // Writes the header fields before it touches the payload, so a payload that fails to decode
  // still shows which message it was. Such a message counts in both messages and malformed.
  void message(LogIn& in, NAL::MsgHeader const& h, LogSummary& sum) {
    ++sum.messages;
    out_ << "[" << sum.messages << "] id " << h.entityId.value() << " attr "
         << h.attrId << " var " << int(h.variableSize) << " size "
         << h.payloadSize << " kind " << h.kind << " trailing "
         << int(h.trailing) << ": ";
    std::vector<Value> v;
    try {
      while (in.bytesLeft() > 0) v.push_back(read(in));
    } catch (Kiv::Exception const& e) {
      ++sum.malformed;
      // The values decoded before the failure are dropped; the error text ends the line the header
      // began.
      out_ << "malformed payload: " << e.message().stdString() << "\n";
      return;
    }
    // The payload proper lies between the begin and end tokens.
    if (v.size() >= 2 && v.front().tag == Kiv::Wire::kToken &&
        v.back().tag == Kiv::Wire::kToken) {
      v.erase(v.begin());
      v.pop_back();
    }
    out_ << meaning(h, v) << "\n";
  }

 private:
  // The tag is only peeked at, because the reader called for it consumes the tag along with the
  // value. An unknown tag has no known length, so decoding cannot step over it and throws;
  // message() then reports the whole payload as malformed.
  static Value read(LogIn& in) {
    namespace W = Kiv::Wire;
    Value v;
    v.tag = in.peekTag();
    switch (v.tag) {
      case W::kToken:
        v.number = in.nextToken();
        break;
      case W::kSection:
        v.number = in.nextSection();
        break;
      case W::kBool:
        v.number = in.nextbool();
        break;
      case W::kInt:
        v.integer = in.nextint();
        // The same 32 bits, unsigned, so that code which looks at number, such as the sync mode
        // and marker texts, need not ask for the tag. An integer of 3 gives 3; -1 gives
        // 4294967295.
        v.number = static_cast<U32>(v.integer);
        break;
      case W::kU16:
        v.number = in.nextU16();
        break;
      case W::kU32:
        v.number = in.nextU32();
        break;
      case W::kU64:
        v.number = in.nextU64();
        break;
      case W::kEntityId:
        v.number = in.nextEntityId().value();
        break;
      case W::kString:
      case W::kShortString:
        // Either form is the same string.
        v.tag = W::kString;
        v.text = in.nextString().stdString();
        break;
      case W::kTypeId:
        v.text = in.nextTypeId().qualifiedName().stdString();
        break;
      case W::kPiece:
        in.piece(v.total, v.offset, v.text);
        break;
      default:
        Kiv::throwRangeException(
            Kiv::format("unknown value tag 0x%02x", unsigned(v.tag)));
    }
    return v;
  }

  // Names an id by its recorded path. An id no earlier message introduced prints as its number, as
  // in "entity 57".
  std::string entityText(U64 id) const {
    if (id == NAL::kConnectionEntityId.value()) return "connection";
    auto it = known_.find(id);
    if (it == known_.end()) return "entity " + std::to_string(id);
    return it->second.path;
  }

  // Linear search of the type's attribute list. Null for an unknown type or id, on which callers
  // fall back to "attribute N".
  static Kiv::KivAttr const* attrOf(Kiv::KivType const* t, AttributeId id) {
    if (!t) return nullptr;
    for (U32 i = 0; i < t->attributeQCount(); ++i)
      if (t->attributeQ(i)->id() == id) return t->attributeQ(i);
    return nullptr;
  }

  // Text of a single value. The attribute, which may be null, matters only for integers: its type
  // can turn the number into an enumeration name.
  std::string valueText(Value const& v, Kiv::KivAttr const* attr) const {
    namespace W = Kiv::Wire;
    switch (v.tag) {
      case W::kBool:
        return v.number ? "true" : "false";
      case W::kInt:
        // Enumerations travel as their number; the attribute's type names it.
        if (attr && attr->valueType()) {
          try {
            Kiv::Expect expect(Kiv::Exception::kRange);
            // The type object reads the number through a pointer, so n has to live as long as g is
            // used.
            U32 const n = static_cast<U32>(v.integer);
            auto g = attr->valueType()->genericIf(static_cast<void const*>(&n),
                                                  true);
            if (g) {
              std::string t = g->strRep().stdString();
              // Bare, as the printer writes enumeration names.
              if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'')
                t = t.substr(1, t.size() - 2);
              return t;
            }
          } catch (Kiv::Exception const&) {
          }
        }
        return std::to_string(v.integer);
      case W::kEntityId:
        return entityText(v.number);
      case W::kString:
        return quote(v.text);
      case W::kTypeId:
        return "type " + v.text;
      case W::kPiece:
        return quote(v.text);
      case W::kToken:
        return "token " + std::to_string(v.number);
      case W::kSection:
        return "section " + std::to_string(v.number);
      default:
        return std::to_string(v.number);
    }
  }

  // Values of a key, joined as the watch paths write keys: "hello.rpm/1".
  static std::string keyText(std::vector<Value> const& v, std::size_t n) {
    std::string k;
    for (std::size_t i = 0; i < n && i < v.size(); ++i) {
      if (!k.empty()) k += "/";
      k += v[i].tag == Kiv::Wire::kString ? escapeBytes(v[i].text)
                                          : std::to_string(v[i].number);
    }
    return k;
  }

  std::string connectionMessage(NAL::MsgHeader const& h,
                                std::vector<Value> const& v) {
    // The size check guards the three reads below; a hello with fewer values falls through to the
    // numbered text at the end.
    if (h.attrId == NAL::kHelloAttr && v.size() >= 3)
      return "hello: protocol " + std::to_string(v[0].number) +
             ", input capacity " + std::to_string(v[1].number) +
             ", longest string " + std::to_string(v[2].number);
    if (h.attrId == NAL::kKeepaliveAttr) return "keepalive";
    if (h.attrId == NAL::kOrphanAttr) return declaration(v);
    return "connection message " + std::to_string(h.attrId);
  }

  // Section values act as switches: each sets what the values after it mean, until the next one.
  // The type id, the constructor arguments and the entity id are collected that way, then recorded
  // in known_ so that later messages can use the path and type.
  std::string declaration(std::vector<Value> const& v) {
    std::string type;
    std::vector<Value> args;
    U64 id = 0;
    int section = 0;
    for (Value const& x : v) {
      if (x.tag == Kiv::Wire::kSection) {
        section = static_cast<int>(x.number);
        continue;
      }
      if (section == NAL::Out::kTypeSection && x.tag == Kiv::Wire::kTypeId)
        type = x.text;
      else if (section == NAL::Out::kCtorArgsSection)
        args.push_back(x);
      else if (section == NAL::Out::kEntityIdSection)
        id = x.number;
    }
    // Null if the registry has no such type. The entity is recorded all the same, so its name is
    // still known and only its attributes stay numbers.
    Kiv::KivType const* t = Kiv::KivType::typeNode(Kiv::Name(type));
    // A first argument that is a string serves as the entity's path and so becomes the root of its
    // members' paths; otherwise the id stands in.
    std::string name = !args.empty() && args[0].tag == Kiv::Wire::kString
                           ? escapeBytes(args[0].text)
                           : "entity " + std::to_string(id);
    known_[id] = Known{name, t};
    std::string argText;
    for (Value const& a : args)
      argText += (argText.empty() ? "" : ", ") + valueText(a, nullptr);
    return "declare " + type + (t ? "" : " (unknown type)") + " (" + argText +
           ") as entity " + std::to_string(id) + ": " + name;
  }

  // A value batch: one line per value it lists (U16 attribute id, value),
  // from entry `from` on; the values it leaves out, up to its last
  // attribute (`upTo`, every one when empty), are zero.
  std::string valueBatch(std::vector<Value> const& v, std::size_t from,
                         std::string const& who, Kiv::KivType const* type,
                         std::string const& upTo, bool synced) {
    std::string text;
    // Entries come in pairs, so i moves by two: U16 3, then a value, prints attribute 3. The bound
    // i + 1 keeps the read of the value inside the list when a last id has no value.
    for (std::size_t i = from; i + 1 < v.size(); i += 2) {
      auto const a = static_cast<AttributeId>(v[i].number);
      Kiv::KivAttr const* attr = attrOf(type, a);
      std::string const name =
          attr ? attr->name().stdString() : "attribute " + std::to_string(a);
      text += (text.empty() ? "" : "\n") + who + "." + name + " = " +
              valueText(v[i + 1], attr);
    }
    text += (text.empty() ? "" : "\n") + who + ": the other values" +
            (upTo.empty() ? "" : " up to " + upTo) + " are zero";
    if (synced) text += "\n" + who + ": sync mode synced";
    return text;
  }

  // A member's announcement: its key, its entity id and, in a member with
  // values, its whole state after the id.
  std::string announcement(NAL::MsgHeader const& h, std::vector<Value> const& v,
                           std::string const& who, std::string const& attrName,
                           Kiv::KivAttr const* attr) {
    // The values before the first entity id are the key. With "hello.rpm", 1, entity id 57, at
    // ends as 2, the key is hello.rpm/1 and a batch of values would start at entry 3.
    std::size_t at = 0;
    while (at < v.size() && v[at].tag != Kiv::Wire::kEntityId) ++at;
    // Without an entity id there is nothing to record; the empty text tells meaning() to try its
    // later forms.
    if (at == v.size()) return {};
    U64 const member = v[at].number;
    std::string const path = who + "." + attrName + "[" + keyText(v, at) + "]";
    Kiv::KivType const* mt = attr ? attr->valueType() : nullptr;
    // Recorded before the batch below is printed. The path is built on the owner's path, so nested
    // members get full paths as long as owners are announced first.
    known_[member] = Known{path, mt};
    std::string const typed =
        path + (mt ? " (" + mt->qualifiedName().stdString() + ")" : "");
    std::string text = typed + " added as entity " + std::to_string(member);
    if (h.kind == NAL::kMemberWithValues)
      text += "\n" + valueBatch(v, at + 1, typed, mt, {}, true);
    return text;
  }

  // Tries the special forms first and the plain "attribute = value" last, so the order of the
  // tests matters: an earlier one takes the message before a later one can misread it.
  std::string meaning(NAL::MsgHeader const& h, std::vector<Value> const& v) {
    if (h.entityId == NAL::kConnectionEntityId) return connectionMessage(h, v);
    U64 const id = h.entityId.value();
    auto k = known_.find(id);
    Kiv::KivType const* type = k != known_.end() ? k->second.type : nullptr;
    std::string const who = entityText(id);
    std::string const typeName =
        type ? " (" + type->qualifiedName().stdString() + ")" : "";

    // Tested before the sign of the attribute id is looked at, since this id stands for the
    // entity's sync mode and not for an attribute of its type.
    if (h.attrId == NAL::kSyncModeAttr && !v.empty())
      return who + typeName + ": sync mode " + syncModeName(v[0].number);

    // A negative id marks a deletion in the attribute with the positive id: -4 deletes from
    // attribute 4. The payload then holds the key.
    bool const deletion = h.attrId < 0;
    AttributeId const aid = deletion ? -h.attrId : h.attrId;
    Kiv::KivAttr const* attr = attrOf(type, aid);
    std::string const attrName =
        attr ? attr->name().stdString() : "attribute " + std::to_string(aid);

    // Here the header's attribute id is the last attribute the batch covers, so it is looked up as
    // the upper end and not as the one being set.
    if (h.kind == NAL::kValueBatch || h.kind == NAL::kValueBatchSynced) {
      Kiv::KivAttr const* last = attrOf(type, h.attrId);
      return valueBatch(v, 0, who + typeName, type,
                        last ? last->name().stdString()
                             : "attribute " + std::to_string(h.attrId),
                        h.kind == NAL::kValueBatchSynced);
    }

    if (h.kind == NAL::kTransactionMarker && !v.empty())
      return who + typeName + "." + attrName + ": transaction " +
             markerName(v[0].number);

    // An instantiation counts only if it ends in the entity id; a member with values has its state
    // after the id, so its last entry says nothing.
    if ((h.kind == NAL::kMemberInstantiation && !v.empty() &&
         v.back().tag == Kiv::Wire::kEntityId) ||
        h.kind == NAL::kMemberWithValues) {
      std::string text = announcement(h, v, who, attrName, attr);
      if (!text.empty()) return text;
    }

    if (deletion)
      return who + "." + attrName + "[" + keyText(v, v.size()) + "] deleted";

    if (attr && attr->isCollection() && v.size() == 1 &&
        v[0].tag == Kiv::Wire::kEntityId) {
      // A referencing collection names its member by entity id.
      std::string const target = entityText(v[0].number);
      // Keeps only the last bracket of the target's path: status.info[hello.rpm/1].rpm[a.rpm]
      // shows as [a.rpm]. The full path follows in parentheses.
      auto const slash = target.rfind('[');
      return who + "." + attrName +
             (slash != std::string::npos ? target.substr(slash)
                                         : "[" + target + "]") +
             " added (" + target + ")";
    }

    std::string text;
    for (Value const& x : v) {
      if (x.tag == Kiv::Wire::kPiece) {
        Kiv::StringAssembly& a = strings_[{id, aid}];
        // A piece at offset 0 starts a new string, so what is left of an unfinished one is
        // discarded first.
        if (a.complete() || x.offset == 0) a.clear();
        try {
          a.pieceIs(x.total, x.offset, x.text);
        } catch (Kiv::Exception const& e) {
          // Drops the partial string, so that its bytes cannot end up in the next one; decoding
          // goes on with the next value.
          a.clear();
          text += "piece out of order (" + e.message().stdString() + ")";
          continue;
        }
        // Of a 10 byte string sent as 6 and 4 bytes, the first piece prints "piece 0+6 of 10
        // bytes" and the second the whole string, quoted.
        if (a.complete()) {
          text += quote(std::string(a.view()));
          a.clear();
        } else {
          text += "piece " + std::to_string(x.offset) + "+" +
                  std::to_string(x.text.size()) + " of " +
                  std::to_string(x.total) + " bytes";
        }
        continue;
      }
      text += (text.empty() ? "" : ", ") + valueText(x, attr);
    }
    return who + typeName + "." + attrName + " = " + text;
  }

  std::ostream& out_;
  // By entity id. Deletions leave entries in place, and a new announcement of an id overwrites its
  // entry.
  std::map<U64, Known> known_;
  // Keyed by entity and attribute, so pieces of different strings may alternate in the stream
  // without being mixed.
  std::map<std::pair<U64, AttributeId>, Kiv::StringAssembly> strings_;
};

}  // namespace

// Drains the frames already buffered before it feeds more, so an input larger than the buffer
// passes through in steps of at most 16 MiB (16u << 20 = 16777216 bytes).
LogSummary printLog(std::string_view bytes, std::ostream& out) {
  constexpr U32 kCapacity = 16u << 20;
  LogIn in(kCapacity);
  Reader reader(out);
  LogSummary sum;
  std::size_t fed = 0;
  for (;;) {
    NAL::MsgHeader h;
    bool have = false;
    try {
      have = in.nextHeader(h);
    } catch (Kiv::Exception const& e) {
      if (!in.isActive()) {
        // Framing lost: nothing after this can be trusted.
        out << "unreadable frame: " << e.message().stdString() << "\n";
        ++sum.malformed;
        // Bytes not yet fed plus those fed but not consumed: with 1000 bytes, 900 fed and 40 still
        // queued, 140.
        sum.trailingBytes = bytes.size() - fed + in.bytesQueued();
        return sum;
      }
      // The input is still active, so only this frame is lost and the loop goes on with the next
      // header.
      ++sum.malformed;
      out << "[" << sum.messages + sum.malformed << "] "
          << e.message().stdString() << "\n";
      continue;
    }
    if (have) {
      reader.message(in, h, sum);
      continue;
    }
    // Reached only when no further header can be had from the buffer; with the input used up too,
    // what is queued is an incomplete frame.
    if (fed == bytes.size()) break;
    U32 const n = in.receive(
        reinterpret_cast<U8 const*>(bytes.data()) + fed,
        static_cast<U32>(std::min<std::size_t>(bytes.size() - fed, kCapacity)));
    fed += n;
    // No progress: going round again would loop forever.
    if (n == 0) break;
  }
  sum.trailingBytes = in.bytesQueued();
  return sum;
}

}  // namespace extmgr
