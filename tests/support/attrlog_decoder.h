// Test side of the attribute log: reads back whole messages with the
// framework's own readers, and moves bytes between the ends of a pair.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Kiv/Demuxer.h"

namespace attrlogtest {

using Kiv::AttributeId;
using Kiv::EntityId;
using Kiv::U32;
using Kiv::U64;
using Kiv::U8;
using Kiv::NboAttrLog::MsgHeader;

struct Token {
  U8 v;
  bool operator==(Token const&) const = default;
};
struct Section {
  U8 v;
  bool operator==(Section const&) const = default;
};
struct Piece {
  U32 total;
  U32 offset;
  std::string text;
  bool operator==(Piece const&) const = default;
};
struct Str {
  std::string s;
  bool operator==(Str const&) const = default;
};
struct Type {
  std::string name;
  bool operator==(Type const&) const = default;
};
using Value = std::variant<Token, Section, bool, std::int32_t, Kiv::U16, U32,
                           U64, EntityId, Str, Piece, Type>;

struct Msg {
  MsgHeader h;
  std::vector<Value> v;  // the payload between the tokens 1 and 3
  bool operator==(Msg const&) const = default;
};

inline Token const T1{1};
inline Token const T3{3};

inline std::ostream& operator<<(std::ostream& os, Value const& v) {
  std::visit(
      [&](auto const& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Token>)
          os << "T" << int(x.v);
        else if constexpr (std::is_same_v<X, Section>)
          os << "S" << int(x.v);
        else if constexpr (std::is_same_v<X, bool>)
          os << (x ? "true" : "false");
        else if constexpr (std::is_same_v<X, std::int32_t>)
          os << "int " << x;
        else if constexpr (std::is_same_v<X, Kiv::U16>)
          os << "U16 " << x;
        else if constexpr (std::is_same_v<X, U32>)
          os << "U32 " << x;
        else if constexpr (std::is_same_v<X, U64>)
          os << "U64 " << x;
        else if constexpr (std::is_same_v<X, EntityId>)
          os << "eid " << x.value();
        else if constexpr (std::is_same_v<X, Str>)
          os << "'" << x.s << "'";
        else if constexpr (std::is_same_v<X, Piece>)
          os << "piece " << x.offset << "+" << x.text.size() << "/" << x.total
             << " '" << x.text.substr(0, 20) << "'";
        else
          os << "type " << x.name;
      },
      v);
  return os;
}
inline void PrintTo(Msg const& m, std::ostream* os) {
  *os << "(" << m.h.entityId.value() << ", " << m.h.attrId << ", "
      << int(m.h.variableSize) << ", " << m.h.payloadSize << ", " << m.h.kind
      << ", " << int(m.h.trailing) << "):";
  for (auto const& x : m.v) *os << " " << x;
}

// A message as the module writes it: header fields, then the payload
// values inside the tokens.
inline Msg msg(EntityId id, AttributeId a, U8 variable, U32 size, U32 kind,
               std::vector<Value> v) {
  return Msg{MsgHeader{id, a, variable, size, kind, 0}, std::move(v)};
}
// A scalar's change, the compact message.
inline Msg valueMsg(EntityId id, AttributeId a, Value v) {
  constexpr U32 k = Kiv::NboAttrLog::kScalarChange;
  if (std::holds_alternative<bool>(v)) return msg(id, a, 0, 1, k, {v});
  if (std::holds_alternative<U64>(v)) return msg(id, a, 0, 8, k, {v});
  return msg(id, a, 1, 0, k, {v});
}
inline Msg stringMsg(EntityId id, AttributeId a, std::string s) {
  U32 n = static_cast<U32>(s.size());
  return msg(id, a, 1, 0, 0, {Piece{n, 0, std::move(s)}});
}
// A begin carries the sender's count of the collection.
inline Msg markerMsg(EntityId id, AttributeId a, U32 type, U32 arg = 0) {
  return msg(id, a, 1, 0, Kiv::NboAttrLog::kTransactionMarker, {type, arg});
}
// A value batch up to attribute `last`: U16 attribute id, value, for each
// value that is not zero. `synced`: it ends the initial transfer.
inline Msg batchMsg(EntityId id, AttributeId last, std::vector<Value> entries,
                    bool synced = false) {
  return msg(id, last, 1, 0,
             synced ? Kiv::NboAttrLog::kValueBatchSynced
                    : Kiv::NboAttrLog::kValueBatch,
             std::move(entries));
}
inline Msg syncMsg(EntityId id, U32 mode) {
  return msg(id, Kiv::NboAttrLog::kSyncModeAttr, 1, 0, 0, {mode});
}

// Reads messages with the framework's readers. Pieces of one attribute are
// checked and joined by the framework's StringAssembly.
class Decoder {
 public:
  // Every whole message that has arrived at `in`.
  std::vector<Msg> read(Kiv::NboAttrLog::In& in) {
    std::vector<Msg> out;
    MsgHeader h;
    while (in.nextHeader(h)) {
      Msg m{h, {}};
      if (h.kind == Kiv::NboAttrLog::kScalarChange) {
        // One value, no tokens: the frame ends with it.
        m.v.push_back(value(in, h));
        EXPECT_EQ(in.bytesLeft(), 0u);
        out.push_back(std::move(m));
        continue;
      }
      EXPECT_EQ(in.nextToken(), Kiv::Connection::Out::kPayloadBegin);
      while (in.bytesLeft() > 2) m.v.push_back(value(in, h));
      EXPECT_EQ(in.nextToken(), Kiv::Connection::Out::kPayloadEnd);
      EXPECT_EQ(in.bytesLeft(), 0u);
      // An abort or end drops a string still incomplete, as a peer would.
      if (h.kind == Kiv::NboAttrLog::kTransactionMarker)
        strings_.erase({h.entityId.value(), h.attrId});
      out.push_back(std::move(m));
    }
    return out;
  }
  // The string joined so far for an entity's attribute.
  Kiv::StringAssembly const& joined(EntityId id, AttributeId a) {
    return strings_[{id.value(), a}];
  }

 private:
  Value value(Kiv::NboAttrLog::In& in, MsgHeader const& h) {
    namespace W = Kiv::Wire;
    switch (in.peekTag()) {
      case W::kToken:
        return Token{static_cast<U8>(in.nextToken())};
      case W::kSection:
        return Section{in.nextSection()};
      case W::kBool:
        return in.nextbool();
      case W::kInt:
        return in.nextint();
      case W::kU16:
        return in.nextU16();
      case W::kU32:
        return in.nextU32();
      case W::kU64:
        return in.nextU64();
      case W::kEntityId:
        return in.nextEntityId();
      case W::kString:
      case W::kShortString:
        return Str{in.nextString().stdString()};
      case W::kTypeId:
        return Type{in.nextTypeId().qualifiedName().stdString()};
      case W::kPiece: {
        auto& a = strings_[{h.entityId.value(), h.attrId}];
        if (a.complete()) a.clear();
        U32 const before = a.received();
        in.nextPiece(a);
        return Piece{a.total(), before, std::string(a.view().substr(before))};
      }
      default:
        ADD_FAILURE() << "unknown tag " << int(in.peekTag());
        in.nextBytes(in.bytesLeft());
        return Token{0};
    }
  }

  std::map<std::pair<U64, AttributeId>, Kiv::StringAssembly> strings_;
};

// An in-process pair whose end a writes and end b is read by a Decoder.
struct Link {
  explicit Link(U32 outCapacity = Kiv::Connection::Out::kDefaultCapacity,
                U32 inCapacity = Kiv::Connection::In::kDefaultCapacity)
      : pair(Kiv::NboAttrLog::InProcessPair::Options{outCapacity, inCapacity}) {
  }

  Kiv::Ptr<Kiv::NboAttrLog::Out> const& out() const { return pair.a()->out(); }
  Kiv::NboAttrLog::Demuxer& demux() const { return *pair.a(); }

  // Moves what a has written to b and reads it, without draining.
  std::vector<Msg> take() {
    std::vector<Msg> all;
    for (;;) {
      U32 const moved = pair.transfer(*pair.a());
      auto got = dec.read(*pair.b()->in());
      all.insert(all.end(), got.begin(), got.end());
      if (!moved) return all;
    }
  }
  // Drains a's flow-outs and moves and reads everything until quiet.
  std::vector<Msg> pump() {
    std::vector<Msg> all = take();
    while (demux().drainFlowOuts()) {
      auto got = take();
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }

  Kiv::NboAttrLog::InProcessPair pair;
  Decoder dec;
};

}  // namespace attrlogtest
