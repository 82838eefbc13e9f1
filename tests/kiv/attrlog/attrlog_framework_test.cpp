// The attribute log's framework: encoding, bounded buffers, connections,
// entity ids and the demultiplexer's drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"
#include "tests/support/attrlog_decoder.h"
#include "tests/support/seeds.h"

namespace {

using namespace attrlogtest;
using Kiv::Ptr;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::In;
using Kiv::NboAttrLog::InProcessPair;
using Kiv::NboAttrLog::Out;
constexpr auto kT1 = Kiv::Connection::Out::kPayloadBegin;
constexpr auto kT3 = Kiv::Connection::Out::kPayloadEnd;

// Copies everything `out` holds into a fresh input.
Ptr<In> deliver(Out& out, U32 inCapacity = In::kDefaultCapacity) {
  auto in = Kiv::make<In>(inCapacity);
  Kiv::Connection::moveBytes(out, *in);
  return in;
}

void writeMessage(Ptr<Out> const& o, MsgHeader const& h,
                  std::function<void(Ptr<Out> const&)> const& payload) {
  o->nextHeaderIs(h);
  o << kT1;
  payload(o);
  o << kT3;
}

// ---- Encoding

TEST(AttrLogEncoding, EveryWriterReadsBackInOrderAndType) {
  auto o = Kiv::make<Out>();
  // Size and flags do not travel: the reader finds a variable payload.
  MsgHeader const h{EntityId(0x0002030405060709), -268, 0, 77, 151, 1};
  Kiv::StringCursor piece{"abcdef", 0};
  writeMessage(o, h, [&](Ptr<Out> const& out) {
    out << true << -5 << 7u << (U64{1} << 40) << 9ull << Kiv::String8("text")
        << Kiv::Name("name") << EntityId(11) << Kiv::TypeId(Kiv::Name("X::Y"))
        << piece;
    out->currentPayloadSectionIs(Out::kCtorArgsSection);
    out->putU16(0xBEEF);
  });
  EXPECT_EQ(piece.position, 6u);
  auto in = deliver(*o);
  auto got = Decoder().read(*in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], msg(EntityId(0x0002030405060709), -268, 1, 0, 151,
                        {true, std::int32_t{-5}, U32{7}, U64{1} << 40, U64{9},
                         Str{"text"}, Str{"name"}, EntityId(11), Type{"X::Y"},
                         Piece{6, 0, "abcdef"}, Section{3}, Kiv::U16{0xBEEF}}));
}

// A scalar change goes in place when the buffer has room for its largest
// size, and is built aside when only its actual size is left: both read
// back the same, after everything written before them.
TEST(AttrLogEncoding, AScalarChangeReadsBackWithOrWithoutRoomToSpare) {
  for (U32 spare : {1000u, 20u}) {
    SCOPED_TRACE(spare);
    auto o = Kiv::make<Out>(Kiv::Connection::Out::kMinCapacity);
    // Whole frames of zeros (full headers of entity 0) up to `spare`
    // bytes before the end of the buffer, capacity and slack.
    U32 left = o->capacity() + Kiv::Connection::Out::kSlack - spare;
    U32 fillers = 0;
    for (; left > 0; ++fillers) {
      U32 const body = std::min<U32>(left, o->maxMessageSize()) - 4;
      std::memset(o->frameReserve(body), 0, body);
      o->frameEnd();
      left -= body + 4;
    }
    o->scalarChangeIs<Kiv::Wire::kU64, 8>(EntityId(5), 267, 0x0102030405060708);
    // 4 + kind + id + two bytes of attribute + tag + value.
    EXPECT_EQ(o->bytesQueued(),
              o->capacity() + Kiv::Connection::Out::kSlack - spare + 17);
    auto in = Kiv::make<In>(1u << 16);
    auto r = o->ready();
    ASSERT_EQ(in->receive(r.data(), static_cast<U32>(r.size())), r.size());
    MsgHeader h;
    for (U32 i = 0; i < fillers; ++i) ASSERT_TRUE(in->nextHeader(h));
    ASSERT_TRUE(in->nextHeader(h));
    EXPECT_EQ(h, (MsgHeader{EntityId(5), 267, 0, 8,
                            Kiv::NboAttrLog::kScalarChange, 0}));
    EXPECT_EQ(in->nextU64(), 0x0102030405060708u);
    EXPECT_FALSE(in->nextHeader(h));
  }
}

// Ids at each edge of their seven-bit groups, up to the largest of each,
// read back exactly, in as many bytes as their groups need.
TEST(AttrLogEncoding, AScalarChangeCarriesIdsOfEveryLength) {
  auto groups = [](U64 v) {
    U32 n = 1;
    while (v >>= 7) ++n;
    return n;
  };
  std::vector<U64> ids, attrs;
  for (U32 bits = 7; bits < 56; bits += 7) {
    ids.push_back((U64{1} << bits) - 1);
    ids.push_back(U64{1} << bits);
  }
  ids.push_back(Kiv::NboAttrLog::kMaxEntityId);
  for (U32 bits = 7; bits < 31; bits += 7) {
    attrs.push_back((U64{1} << bits) - 1);
    attrs.push_back((U64{1} << bits) + 1);
  }
  attrs.push_back(0x7FFFFFFF);
  auto o = Kiv::make<Out>();
  std::vector<MsgHeader> want;
  for (std::size_t i = 0; i < ids.size() * attrs.size(); ++i) {
    U64 const id = ids[i % ids.size()];
    auto const a = static_cast<AttributeId>(attrs[i / ids.size()]);
    U32 const before = o->bytesQueued();
    o->scalarChangeIs<Kiv::Wire::kU64, 8>(EntityId(id), a, id ^ i);
    ASSERT_EQ(o->bytesQueued() - before,
              4 + 1 + groups(id) + groups(static_cast<U64>(a)) + 1 + 8)
        << id << " " << a;
    want.push_back({EntityId(id), a, 0, 8, Kiv::NboAttrLog::kScalarChange, 0});
  }
  auto in = Kiv::make<In>(1u << 20);
  auto r = o->ready();
  ASSERT_EQ(in->receive(r.data(), static_cast<U32>(r.size())), r.size());
  MsgHeader h;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(in->nextHeader(h)) << i;
    ASSERT_EQ(h, want[i]) << i;
    ASSERT_EQ(in->nextU64(), want[i].entityId.value() ^ i) << i;
  }
  EXPECT_FALSE(in->nextHeader(h));
}

TEST(AttrLogEncoding, HeaderAndValuesAreInNetworkByteOrder) {
  auto o = Kiv::make<Out>();
  writeMessage(o, {EntityId(0x0022334455667789), 0x01020304, 1, 5, 6, 0},
               [](Ptr<Out> const& out) { out << 0xA1B2C3D4u; });
  auto r = o->ready();
  std::vector<U8> bytes(r.begin(), r.end());
  std::vector<U8> const expected = {0,
                                    0,
                                    0,
                                    22,  // frame length
                                    0x00,
                                    0x22,
                                    0x33,
                                    0x44,
                                    0x55,
                                    0x66,
                                    0x77,
                                    0x89,  // entity id
                                    1,
                                    2,
                                    3,
                                    4,  // attribute id
                                    6,  // kind
                                    Kiv::Wire::kToken,
                                    1,  //
                                    Kiv::Wire::kU32,
                                    0xA1,
                                    0xB2,
                                    0xC3,
                                    0xD4,  //
                                    Kiv::Wire::kToken,
                                    3};
  EXPECT_EQ(bytes, expected);
}

TEST(AttrLogEncoding, ReaderRecomputesWhatTheHeaderDoesNotCarry) {
  auto o = Kiv::make<Out>();
  writeMessage(o, {EntityId(5), 10, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << true; });
  writeMessage(o, {EntityId(5), 11, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << U64{3}; });
  writeMessage(o, {EntityId(5), 12, 0, 8, 0, 1},
               [](Ptr<Out> const& out) { out << 3u; });
  writeMessage(o, {EntityId(5), 13, 0, 1, 0, 0},
               [](Ptr<Out> const& out) { out << true << false; });
  writeMessage(o, {EntityId(5), 14, 0, 1, 0, 0}, [](Ptr<Out> const&) {});
  auto in = deliver(*o);
  auto got = Decoder().read(*in);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], msg(EntityId(5), 10, 0, 1, 0, {true}));
  EXPECT_EQ(got[1], msg(EntityId(5), 11, 0, 8, 0, {U64{3}}));
  EXPECT_EQ(got[2], msg(EntityId(5), 12, 1, 0, 0, {U32{3}}));
  EXPECT_EQ(got[3], msg(EntityId(5), 13, 1, 0, 0, {true, false}));
  EXPECT_EQ(got[4], msg(EntityId(5), 14, 1, 0, 0, {}));
  // The kind is one byte.
  EXPECT_THROW(o->nextHeaderIs({EntityId(5), 1, 1, 0, 256, 0}),
               Kiv::InternalException);
}

// Each field kind against the layout at the top of Kiv/ByteConnection.h and
// Kiv/NboAttrLog.h, both ways: the writer's exact bytes, and the reader on
// bytes written by hand. A reader and writer that agree on a wrong order
// would pass any round trip.
TEST(AttrLogEncoding, EveryFieldKindHasItsDocumentedBytesBothWays) {
  namespace W = Kiv::Wire;
  using Bytes = std::vector<U8>;
  // Every byte of the header differs, so a swapped or shifted field shows
  // (a full header's first byte is 0: others mark a compact message).
  MsgHeader const h{.entityId = EntityId(0x0009030405060708),
                    .attrId = -2,
                    .variableSize = 0x5A,
                    .payloadSize = 0x0A0B0C0D,
                    .kind = Kiv::NboAttrLog::kMemberInstantiation,
                    .trailing = 0xC3};
  // The variable-size flag, payload size and trailing flag do not travel.
  Bytes const header = {0x00, 0x09, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // id
                        0xFF, 0xFF, 0xFF, 0xFE,  // attribute id -2
                        0x97};                   // kind 151
  ASSERT_EQ(header.size(), Kiv::NboAttrLog::kHeaderSize);
  struct Case {
    char const* name;
    std::function<void(Ptr<Out> const&)> write;
    Bytes bytes;  // the value's encoding, tag first
    std::function<Value(In&)> read;
    Value value;
  };
  auto u16 = [](In& in) { return Value(in.nextU16()); };
  auto u32 = [](In& in) { return Value(in.nextU32()); };
  auto i32 = [](In& in) { return Value(in.nextint()); };
  auto str = [](In& in) { return Value(Str{in.nextString().stdString()}); };
  Case const cases[] = {
      {"header alone", [](Ptr<Out> const&) {}, {}, nullptr, Token{0}},
      {"token",
       [](Ptr<Out> const& o) { o->putToken(kT1); },
       {W::kToken, 1},
       [](In& in) { return Value(Token{static_cast<U8>(in.nextToken())}); },
       Token{1}},
      {"section",
       [](Ptr<Out> const& o) { o->putSection(4); },
       {W::kSection, 4},
       [](In& in) { return Value(Section{in.nextSection()}); },
       Section{4}},
      {"bool true",
       [](Ptr<Out> const& o) { o->putBool(true); },
       {W::kBool, 1},
       [](In& in) { return Value(in.nextbool()); },
       true},
      {"bool false",
       [](Ptr<Out> const& o) { o->putBool(false); },
       {W::kBool, 0},
       [](In& in) { return Value(in.nextbool()); },
       false},
      {"int",
       [](Ptr<Out> const& o) { o->putInt(0x12345678); },
       {W::kInt, 0x12, 0x34, 0x56, 0x78},
       i32,
       std::int32_t{0x12345678}},
      {"negative int",
       [](Ptr<Out> const& o) { o->putInt(-5); },
       {W::kInt, 0xFF, 0xFF, 0xFF, 0xFB},
       i32,
       std::int32_t{-5}},
      {"smallest int",
       [](Ptr<Out> const& o) { o->putInt(INT32_MIN); },
       {W::kInt, 0x80, 0x00, 0x00, 0x00},
       i32,
       std::int32_t{INT32_MIN}},
      {"U16",
       [](Ptr<Out> const& o) { o->putU16(0xBEEF); },
       {W::kU16, 0xBE, 0xEF},
       u16,
       Kiv::U16{0xBEEF}},
      {"small U16",
       [](Ptr<Out> const& o) { o->putU16(0x0102); },
       {W::kU16, 0x01, 0x02},
       u16,
       Kiv::U16{0x0102}},
      {"U32",
       [](Ptr<Out> const& o) { o->putU32(0xA1B2C3D4); },
       {W::kU32, 0xA1, 0xB2, 0xC3, 0xD4},
       u32,
       U32{0xA1B2C3D4}},
      {"U64",
       [](Ptr<Out> const& o) { o->putU64(0x1122334455667788); },
       {W::kU64, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
       [](In& in) { return Value(in.nextU64()); },
       U64{0x1122334455667788}},
      // Ids stop below 2^56: the top byte is 0.
      {"entity id",
       [](Ptr<Out> const& o) { o << EntityId(0x0077665544332211); },
       {W::kEntityId, 0x00, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
       [](In& in) { return Value(in.nextEntityId()); },
       EntityId(0x0077665544332211)},
      {"string",
       [](Ptr<Out> const& o) { o->putString("abc"); },
       {W::kShortString, 3, 'a', 'b', 'c'},
       str,
       Str{"abc"}},
      {"empty string",
       [](Ptr<Out> const& o) { o->putString(""); },
       {W::kShortString, 0},
       str,
       Str{""}},
      {"longest short string",
       [](Ptr<Out> const& o) { o->putString(std::string(0xFF, 'y')); },
       [] {
         Bytes b{W::kShortString, 0xFF};
         b.insert(b.end(), 0xFF, 'y');
         return b;
       }(),
       str, Str{std::string(0xFF, 'y')}},
      {"long string",
       [](Ptr<Out> const& o) { o->putString(std::string(0x0102, 'z')); },
       [] {
         Bytes b{W::kString, 0, 0, 0x01, 0x02};
         b.insert(b.end(), 0x0102, 'z');
         return b;
       }(),
       str, Str{std::string(0x0102, 'z')}},
      // The tail of "hello" from offset 2, after "he" arrived.
      {"piece",
       [](Ptr<Out> const& o) {
         Kiv::StringCursor c{"hello", 2};
         o->putPiece(c);
       },
       {W::kPiece, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 3, 'l', 'l', 'o'},
       [](In& in) {
         Kiv::StringAssembly a;
         a.pieceIs(5, 0, "he");
         in.nextPiece(a);
         EXPECT_TRUE(a.complete());
         return Value(Piece{a.total(), 2, std::string(a.view().substr(2))});
       },
       Piece{5, 2, "llo"}},
      {"type id",
       [](Ptr<Out> const& o) { o << Kiv::TypeId(Kiv::Name("X::Y")); },
       {W::kTypeId, 0, 0, 0, 4, 'X', ':', ':', 'Y'},
       [](In& in) {
         return Value(Type{in.nextTypeId().qualifiedName().stdString()});
       },
       Type{"X::Y"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(4);
    W::putBig(frame.data(),
              Kiv::NboAttrLog::kHeaderSize + 2 + c.bytes.size() + 2, 4);
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), {W::kToken, 1});
    frame.insert(frame.end(), c.bytes.begin(), c.bytes.end());
    frame.insert(frame.end(), {W::kToken, 3});

    auto o = Kiv::make<Out>();
    writeMessage(o, h, c.write);
    auto r = o->ready();
    EXPECT_EQ(Bytes(r.begin(), r.end()), frame);

    auto in = Kiv::make<In>();
    in->receive(frame.data(), static_cast<U32>(frame.size()));
    MsgHeader got;
    ASSERT_TRUE(in->nextHeader(got));
    // What the reader recomputes: fixed size for one bool or one U64.
    MsgHeader expect = h;
    bool const one = c.bytes.size() == 2 && c.bytes[0] == W::kBool;
    bool const eight = c.bytes.size() == 9 && c.bytes[0] == W::kU64;
    expect.variableSize = one || eight ? 0 : 1;
    expect.payloadSize = one ? 1 : eight ? 8 : 0;
    expect.trailing = 0;
    EXPECT_EQ(got, expect);
    EXPECT_EQ(in->nextToken(), kT1);
    if (c.read) {
      EXPECT_EQ(c.read(*in), c.value);
    }
    EXPECT_EQ(in->nextToken(), kT3);
    EXPECT_EQ(in->bytesLeft(), 0u);
  }
}

TEST(AttrLogEncoding, MessagesArriveWhateverTheChunkSize) {
  for (U32 chunk : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    InProcessPair pair;
    for (int i = 0; i < 5; ++i)
      writeMessage(pair.a()->out(), {EntityId(5), 300 + i, 1, 0, 0, 0},
                   [i](Ptr<Out> const& out) {
                     out << Kiv::String8(std::string(i * 10, 'x'));
                   });
    Decoder dec;
    std::vector<Msg> got;
    while (U32 n = pair.transfer(*pair.a(), chunk)) {
      EXPECT_LE(n, chunk);
      for (auto& m : dec.read(*pair.b()->in())) got.push_back(m);
    }
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(got[i], msg(EntityId(5), 300 + i, 1, 0, 0,
                            {Str{std::string(i * 10, 'x')}}));
  }
}

// A transport that reads straight into the input's room, in chunks of
// random size, with a reader that takes some of the whole frames between
// chunks: every frame arrives whole and in order, and the room is always
// all of the free space (held bytes moved to the front).
TEST(AttrLogEncoding, ReadingIntoTheRoomDeliversEveryFrameInOrder) {
  seeds::forEach(2000, 30, [&](U32 seed, U32) {
    std::mt19937 rng(seed);
    Kiv::Connection::Out out;
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
      sent.push_back(std::string(rng() % 200, static_cast<char>('a' + i % 26)));
      out.frameBegin();
      out.putString(sent.back());
      out.frameEnd();
    }
    std::vector<U8> stream(out.ready().begin(), out.ready().end());
    Kiv::ByteConnection::In in(Kiv::Connection::Out::kMinCapacity);
    std::size_t at = 0, taken = 0;
    while (taken < sent.size()) {
      std::span<U8> room = in.receiveRoom();
      ASSERT_EQ(room.size(), in.freeSpace());
      U32 n = std::min<U32>(static_cast<U32>(room.size()),
                            static_cast<U32>(stream.size() - at));
      if (n > 0) {
        n = 1 + rng() % n;
        std::memcpy(room.data(), stream.data() + at, n);
        in.received(n);
        at += n;
      }
      // A reader that stops early leaves whole frames held, to be moved.
      for (U32 want = rng() % 4; want > 0 && in.nextFrame(); --want) {
        ASSERT_EQ(std::string(in.nextStringBytes()), sent[taken]) << taken;
        ++taken;
      }
      // Every byte delivered and none held, yet frames missing.
      ASSERT_FALSE(at == stream.size() && in.bytesQueued() == 0 &&
                   taken < sent.size())
          << "lost after " << taken;
    }
    EXPECT_EQ(at, stream.size());
  });
}

// ---- Hostile input

// One message whose payload is T1, U32 7, string "abc", piece of "hello"
// (offset 0, 5 bytes), T3.
std::vector<U8> sampleMessage() {
  auto o = Kiv::make<Out>();
  Kiv::StringCursor c{"hello", 0};
  writeMessage(o, {EntityId(5), 300, 1, 0, 0, 0}, [&](Ptr<Out> const& out) {
    out << 7u << Kiv::String8("abc") << c;
  });
  auto r = o->ready();
  return {r.begin(), r.end()};
}

void setBig(std::vector<U8>& b, std::size_t at, U32 v) {
  Kiv::Wire::putBig(b.data() + at, v, 4);
}

// The message of the RangeException f raises; any other exception fails.
std::string rangeError(std::function<void()> const& f) {
  try {
    f();
  } catch (Kiv::RangeException const& e) {
    return e.what();
  } catch (std::exception const& e) {
    ADD_FAILURE() << "not a range error: " << e.what();
    return "not a range error";
  }
  return "no exception";
}

// What nextHeader says of a frame it refuses but can skip.
bool headerRefused(std::string const& error) {
  for (char const* what : {"shorter than its header", "scalar change",
                           "compact message kind", "truncated message"})
    if (error.find(what) != std::string::npos) return true;
  return false;
}

Msg const kSample =
    msg(EntityId(5), 300, 1, 0, 0, {U32{7}, Str{"abc"}, Piece{5, 0, "hello"}});

TEST(AttrLogHostileInput, CorruptMessagesRaiseAndTheStreamGoesOn) {
  // Offsets in sampleMessage(): frame length 0, header 4..16, T1 17, U32 19,
  // short string 24 (length at 25, text 26), piece 29 (total 30, offset 34,
  // length 38, text 42), T3 47; 49 bytes.
  struct Case {
    char const* name;
    std::function<void(std::vector<U8>&)> edit;
    char const* error;  // part of the reader's message
    bool poisons;       // framing is lost: the input goes inactive
  };
  Case const cases[] = {
      {"wrong tag", [](auto& b) { b[19] = Kiv::Wire::kBool; },
       "expected U32, found bool (0x10)", false},
      {"unknown tag", [](auto& b) { b[19] = 0x7F; },
       "expected U32, found unknown value (0x7f)", false},
      {"string longer than the message", [](auto& b) { b[25] = 0xFF; },
       "truncated message: string of 255 bytes", false},
      // Read as the long form, the length runs into the text: near 64M.
      {"long string length past the message",
       [](auto& b) { b[24] = Kiv::Wire::kString; },
       "truncated message: string of 56713827 bytes", false},
      {"piece beyond its total", [](auto& b) { setBig(b, 30, 3); },
       "piece runs past its string", false},
      {"piece one byte past its total", [](auto& b) { setBig(b, 30, 4); },
       "piece runs past its string", false},
      {"piece not at the start", [](auto& b) { setBig(b, 34, 1); },
       "string starts with a piece at 1", false},
      {"piece longer than the message", [](auto& b) { setBig(b, 38, 99); },
       "truncated message: string piece needs 99 bytes", false},
      {"huge total", [](auto& b) { setBig(b, 30, 0x7FFFFFFF); },
       "string of 2147483647 bytes exceeds 16777216", false},
      {"unknown token", [](auto& b) { b[18] = 2; }, "unknown token 2", false},
      // A first byte other than 0 makes the header a compact one.
      {"entity id of 2^56 or more", [](auto& b) { b[4] = 5; },
       "unknown compact message kind 5", false},
      {"frame shorter than a header",
       [](auto& b) {
         setBig(b, 0, 10);
         b.resize(14);
       },
       "message shorter than its header", false},
      {"frame longer than the input buffer",
       [](auto& b) { setBig(b, 0, 0x00FFFFFF); },
       "frame of 16777215 bytes exceeds the input buffer", true},
  };
  auto const good = sampleMessage();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    c.edit(bad);
    auto in = Kiv::make<In>();
    in->receive(bad.data(), static_cast<U32>(bad.size()));
    in->receive(good.data(), static_cast<U32>(good.size()));
    // Reads the sample's fields; only a reader may raise.
    std::string const error = rangeError([&] {
      MsgHeader h;
      if (!in->nextHeader(h)) {
        ADD_FAILURE() << "no message arrived";
        return;
      }
      in->nextToken();
      in->nextU32();
      in->nextString();
      Kiv::StringAssembly a;
      in->nextPiece(a);
      in->nextToken();
    });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(in->isActive(), !c.poisons);
    if (c.poisons) {
      MsgHeader h;
      EXPECT_FALSE(in->nextHeader(h));
      EXPECT_EQ(in->receive(good.data(), static_cast<U32>(good.size())), 0u);
      continue;
    }
    // The next message is read whole.
    auto rest = Decoder().read(*in);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], kSample);
  }
}

// Reads the values of the current message by their tags until its end or a
// refusal, checking what a refusal leaves behind: the read offset inside the
// message, and the string assembly as it was. False when a value was
// refused.
bool readByTags(In& in, Kiv::StringAssembly& a) {
  while (in.bytesLeft()) {
    U8 const tag = in.peekTag();
    bool const started = a.started();
    U32 const total = a.total(), received = a.received();
    try {
      switch (tag) {
        case Kiv::Wire::kPiece:
          in.nextPiece(a);
          break;
        case Kiv::Wire::kString:
        case Kiv::Wire::kShortString:
          in.nextString();
          break;
        case Kiv::Wire::kU32:
          in.nextU32();
          break;
        case Kiv::Wire::kToken:
          in.nextToken();
          break;
        default:
          in.nextEntityId();
      }
    } catch (Kiv::RangeException const&) {
      EXPECT_LE(in.position(), in.limit());
      EXPECT_EQ(in.limit(), in.frameLength());
      if (tag == Kiv::Wire::kPiece && started) {
        EXPECT_EQ(a.total(), total);
        EXPECT_EQ(a.received(), received);
      }
      return false;
    }
    EXPECT_LE(in.position(), in.limit());
    EXPECT_LE(a.received(), a.total());
  }
  return true;
}

TEST(AttrLogHostileInput, RandomBytesNeverCrashOrOverread) {
  std::mt19937 rng(20240611);
  auto const good = sampleMessage();
  U32 const capacity = Kiv::Connection::Out::kMinCapacity;
  int refused = 0, poisoned = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::vector<U8> bytes = good;
    // Even rounds damage the message inside its frame and send a good one
    // after it; odd rounds damage anything, the frame length too, and cut
    // anywhere.
    bool const framed = round % 2 == 0;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      std::size_t const at =
          framed ? 4 + rng() % (bytes.size() - 4) : rng() % bytes.size();
      bytes[at] = static_cast<U8>(rng());
    }
    if (!framed) bytes.resize(rng() % (bytes.size() + 1));
    auto in = Kiv::make<In>(capacity);
    in->receive(bytes.data(), static_cast<U32>(bytes.size()));
    Kiv::StringAssembly a;
    MsgHeader h;
    if (framed) {
      in->receive(good.data(), static_cast<U32>(good.size()));
      bool got = false;
      std::string const error = rangeError([&] { got = in->nextHeader(h); });
      if (error == "no exception") {
        ASSERT_TRUE(got);
        if (!readByTags(*in, a)) ++refused;
      } else {
        // A damaged first byte makes the header a compact one.
        EXPECT_TRUE(headerRefused(error)) << error;
        ++refused;
      }
      // The frame boundary held: the good message follows whole.
      EXPECT_TRUE(in->isActive());
      auto rest = Decoder().read(*in);
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0], kSample);
      continue;
    }
    // Only a frame length beyond the buffer loses the framing; a frame too
    // short for a header is refused and skipped by the next call.
    bool const tooLong =
        bytes.size() >= 4 && Kiv::Wire::getBig(bytes.data(), 4) > capacity - 4;
    bool lost = false;
    int calls = 0;
    for (; calls < 64; ++calls) {
      bool got = false;
      std::string const error = rangeError([&] { got = in->nextHeader(h); });
      if (error == "no exception") {
        if (!got) break;
        if (!readByTags(*in, a)) ++refused;
      } else if (error.find("exceeds the input buffer") != std::string::npos) {
        lost = true;
        EXPECT_FALSE(in->nextHeader(h));
        EXPECT_EQ(in->receive(good.data(), 4), 0u);
        break;
      } else {
        EXPECT_TRUE(headerRefused(error)) << error;
      }
    }
    EXPECT_LT(calls, 64) << "the frames never end";
    if (tooLong) {
      ++poisoned;
      EXPECT_TRUE(lost);
      EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(in->isActive(), !lost);
  }
  // The damage reached both kinds of refusal.
  EXPECT_GT(refused, 100);
  EXPECT_GT(poisoned, 10);
}

TEST(AttrLogHostileInput, SizeAnchorAndPatchStayInsideTheMessage) {
  auto o = Kiv::make<Out>();
  writeMessage(o, {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << 1u << EntityId(9) << 2u; });
  auto in = deliver(*o);
  MsgHeader h;
  ASSERT_TRUE(in->nextHeader(h));
  in->nextToken();
  {
    Kiv::ConnectionInSizeAnchor anchor(*in, 5);  // the first U32 only
    EXPECT_EQ(in->nextU32(), 1u);
    EXPECT_THROW(in->nextEntityId(), Kiv::RangeException);
  }
  U32 const at = in->position();
  EXPECT_EQ(in->nextEntityId(), EntityId(9));
  in->entityIdAtIs(at, EntityId(21));
  in->positionIs(at);
  EXPECT_EQ(in->nextEntityId(), EntityId(21));
  EXPECT_THROW(in->entityIdAtIs(at + 1, EntityId(1)), Kiv::RangeException);
  EXPECT_THROW(in->entityIdAtIs(in->frameLength() - 2, EntityId(1)),
               Kiv::RangeException);
}

// ---- Limits, each at its edge

// A frame whose length field says `length`, with as many body bytes.
std::vector<U8> rawFrame(U32 length) {
  std::vector<U8> f(4 + std::size_t{length}, 0x5A);
  Kiv::Wire::putBig(f.data(), length, 4);
  return f;
}

TEST(AttrLogLimits, AnInputTakesAFrameThatFillsItAndRefusesOneByteMore) {
  for (U32 capacity : {Kiv::Connection::Out::kMinCapacity, 1000u,
                       Kiv::Connection::In::kDefaultCapacity}) {
    SCOPED_TRACE(capacity);
    // Length field included, the largest frame fills the buffer.
    auto in = Kiv::make<Kiv::Connection::In>(capacity);
    auto fits = rawFrame(capacity - 4);
    EXPECT_EQ(in->receive(fits.data(), static_cast<U32>(fits.size())),
              capacity);
    ASSERT_TRUE(in->nextFrame());
    EXPECT_EQ(in->frameLength(), capacity - 4);
    EXPECT_FALSE(in->nextFrame());
    EXPECT_TRUE(in->isActive());

    // One byte more could never arrive whole: refused at once, and the
    // boundaries after it are lost.
    auto over = rawFrame(capacity - 3);
    EXPECT_EQ(in->receive(over.data(), static_cast<U32>(over.size())),
              capacity);
    std::string const error = rangeError([&] { in->nextFrame(); });
    EXPECT_NE(error.find(Kiv::format("frame of %u bytes exceeds the input "
                                     "buffer of %u",
                                     capacity - 3, capacity)
                             .view()),
              std::string::npos)
        << error;
    EXPECT_FALSE(in->isActive());
    EXPECT_FALSE(in->inFrame());
    EXPECT_FALSE(in->nextFrame());
    EXPECT_EQ(in->receive(fits.data(), 4), 0u);
  }
}

// The writer's limit and the reader's meet: the largest message a log
// takes for a peer is the largest frame that peer's input takes.
TEST(AttrLogLimits, TheLargestMessageIsWrittenAndReadAndOneByteMoreIsRefused) {
  struct Case {
    char const* name;
    U32 outCapacity;
    U32 peerLimit;
    U32 largest;  // frame bytes, length field included
  };
  Case const cases[] = {
      {"own small capacity", 256, Kiv::Connection::Out::kMaxCapacity, 256},
      {"peer's input", Kiv::Connection::Out::kDefaultCapacity, 1000, 1000},
      {"largest message", Kiv::Connection::Out::kDefaultCapacity,
       Kiv::Connection::Out::kMaxCapacity, 32768},
  };
  // Length and header, T1 2, T3 2; then the string's tag and length: 2
  // bytes below 256 bytes of text, 5 from there.
  U32 const fixed = 4 + Kiv::NboAttrLog::kHeaderSize + 2 + 2;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    U32 const room = c.largest - fixed;
    U32 const overhead = fixed + (room - 2 < 256 ? 2 : 5);
    auto o = Kiv::make<Out>(c.outCapacity);
    o->peerLimitIs(c.peerLimit);
    ASSERT_EQ(o->maxMessageSize(), c.largest);
    auto text = [](U32 n) {
      return [n](Ptr<Out> const& out) {
        out << Kiv::String8(std::string(n, 'm'));
      };
    };
    writeMessage(o, {EntityId(5), 300, 1, 0, 0, 0}, text(c.largest - overhead));
    EXPECT_EQ(o->bytesQueued(), c.largest);
    std::string const error = rangeError([&] {
      writeMessage(o, {EntityId(5), 301, 1, 0, 0, 0},
                   text(c.largest - overhead + 1));
    });
    EXPECT_NE(error.find("exceeds the largest message"), std::string::npos)
        << error;
    EXPECT_EQ(o->bytesQueued(), c.largest);
    EXPECT_FALSE(o->inFrame());

    auto in =
        deliver(*o, std::max(c.largest, Kiv::Connection::Out::kMinCapacity));
    auto got = Decoder().read(*in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], msg(EntityId(5), 300, 1, 0, 0,
                          {Str{std::string(c.largest - overhead, 'm')}}));
  }
}

TEST(AttrLogLimits, PiecesMayCompleteTheirStringButNotRunOnePast) {
  struct Case {
    char const* name;
    U32 total;
    std::vector<std::string> pieces;  // at consecutive offsets
    bool lastRefused;
  };
  U32 const max = Kiv::StringAssembly::kMaxSize;
  Case const cases[] = {
      {"one piece, the whole string", 5, {"hello"}, false},
      {"one piece, one byte past", 5, {"hello!"}, true},
      {"the second piece completes it", 5, {"he", "llo"}, false},
      {"the second piece one byte past", 5, {"he", "llo!"}, true},
      {"a byte after the string is complete", 3, {"abc", "d"}, true},
      {"an empty piece then the rest", 3, {"", "abc"}, false},
      {"the empty string", 0, {""}, false},
      {"a byte of the empty string", 0, {"x"}, true},
      {"a total at the limit", max, {"ab"}, false},
      {"a total one past the limit", max + 1, {""}, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kiv::StringAssembly a;
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      auto const& p = c.pieces[i];
      U32 const offset = static_cast<U32>(joined.size());
      if (i + 1 == c.pieces.size() && c.lastRefused) {
        bool const started = a.started();
        std::string const error =
            rangeError([&] { a.pieceIs(c.total, offset, p); });
        EXPECT_NE(error.find("attribute log: "), std::string::npos) << error;
        // Nothing of a refused piece stays, and what came before is kept.
        EXPECT_EQ(a.received(), offset);
        EXPECT_EQ(a.view(), joined);
        if (started) {
          EXPECT_EQ(a.total(), c.total);
        }
        break;
      }
      a.pieceIs(c.total, offset, p);
      joined += p;
      EXPECT_EQ(a.received(), joined.size());
      EXPECT_EQ(a.total(), c.total);
    }
    if (!c.lastRefused) {
      EXPECT_EQ(a.value(), joined);
      EXPECT_EQ(a.complete(), joined.size() == c.total);
    }
  }
}

// A piece the reader refuses leaves a fresh assembly fresh: a reader that
// keeps its assembly can still start the string over.
TEST(AttrLogLimits, ARefusedFirstPieceLeavesTheAssemblyUnstarted) {
  for (auto [total, bytes] : std::vector<std::pair<U32, std::string>>{
           {5, "hello!"}, {0, "x"}, {Kiv::StringAssembly::kMaxSize + 1, ""}}) {
    SCOPED_TRACE(total);
    Kiv::StringAssembly a;
    EXPECT_THROW(a.pieceIs(total, 0, bytes), Kiv::RangeException);
    EXPECT_FALSE(a.started());
    a.pieceIs(3, 0, "abc");
    EXPECT_TRUE(a.complete());
    EXPECT_EQ(a.value(), "abc");
  }
}

// ---- The bounded output buffer

TEST(AttrLogOut, RoomDecidesAndAMessageIsNeverSplit) {
  auto o = Kiv::make<Out>(300);
  EXPECT_EQ(o->maxMessageSize(), 300u);
  EXPECT_EQ(Kiv::make<Out>()->maxMessageSize(), 32768u);
  EXPECT_THROW(Kiv::make<Out>(100), Kiv::RangeException);
  // A capacity whose buffer size would wrap: refused, not a log that claims
  // room it does not have.
  for (U32 huge : {Kiv::Connection::Out::kMaxCapacity + 1, 0xFFFFF800u}) {
    EXPECT_THROW(Kiv::make<Out>(huge), Kiv::RangeException) << huge;
    EXPECT_THROW(Kiv::make<In>(huge), Kiv::RangeException) << huge;
  }
  EXPECT_TRUE(o->hasSufficientBuffer());
  writeMessage(o, {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << 1u; });
  U32 const one = o->bytesQueued();
  EXPECT_EQ(o->freeBytes(), 300 - one);
  EXPECT_FALSE(o->hasSufficientBuffer());

  // A message beyond the largest size is refused whole.
  EXPECT_THROW(writeMessage(o, {EntityId(5), 301, 1, 0, 0, 0},
                            [](Ptr<Out> const& out) {
                              out << Kiv::String8(std::string(400, 'x'));
                            }),
               Kiv::RangeException);
  EXPECT_EQ(o->bytesQueued(), one);
  EXPECT_FALSE(o->inFrame());

  // Beyond capacity and slack: refused whole, to be written again later.
  std::size_t written = 0;
  try {
    for (;; ++written)
      writeMessage(o, {EntityId(5), 302, 1, 0, 0, 0}, [](Ptr<Out> const& out) {
        out << Kiv::String8(std::string(200, 'y'));
      });
  } catch (Kiv::AttrLogRecordException const&) {
  }
  EXPECT_GT(written, 0u);
  EXPECT_LE(o->bytesQueued(), 300 + Kiv::Connection::Out::kSlack);
  auto got = Decoder().read(*deliver(*o, 64 * 1024));
  EXPECT_EQ(got.size(), 1 + written);  // nothing half written
}

TEST(AttrLogOut, PiecesTakeNoMoreThanTheRoom) {
  auto o = Kiv::make<Out>(256);
  Kiv::StringCursor c{Kiv::String8(std::string(1000, 'p')), 0};
  std::string joined;
  Decoder dec;
  while (!c.atEnd()) {
    U32 const room = o->freeBytes();
    writeMessage(o, {EntityId(5), 264, 1, 0, 0, 0},
                 [&](Ptr<Out> const& out) { out << c; });
    EXPECT_LE(o->bytesQueued(), room);
    for (auto& m : dec.read(*deliver(*o)))
      joined += std::get<Piece>(m.v.at(0)).text;
  }
  EXPECT_EQ(joined, std::string(1000, 'p'));
}

// Whether a change may be written at once follows every change of the
// log's state: its activity, the peer's limit, what is queued and taken.
// Checked against the rule spelled out, over random sequences.
TEST(AttrLogOut, SufficientRoomFollowsEveryChangeOfTheLog) {
  seeds::forEach(7100, 40, [](U32 seed, U32) {
    std::mt19937 rng(seed);
    auto pick = [&](U32 n) { return static_cast<U32>(rng() % n); };
    U32 const capacities[] = {Out::kMinCapacity, 300, 4096, 40000};
    auto o = Kiv::make<Out>(capacities[pick(4)]);
    for (int step = 0; step < 200; ++step) {
      switch (pick(5)) {
        case 0: {
          U32 const limits[] = {0,   100,   Out::kMinCapacity,
                                700, 32768, 1u << 20};
          o->peerLimitIs(limits[pick(6)]);
          break;
        }
        case 1:
          o->isActiveIs(pick(4) != 0);
          break;
        case 2:
          o->consume(pick(o->bytesQueued() + 1));
          break;
        default: {
          U32 const n = 1 + pick(o->maxMessageSize() - 4);
          if (o->freeBytes() >= n + 4) {
            std::memset(o->frameReserve(n), 0, n);
            // Left open now and then, for the checks below.
            if (pick(3) != 0) o->frameEnd();
          }
        }
      }
      bool const expected = o->isActive() && o->peerLimit() != 0 &&
                            o->freeBytes() >= o->maxMessageSize();
      ASSERT_EQ(o->hasSufficientBuffer(), expected)
          << "step " << step << ": queued " << o->bytesQueued() << ", capacity "
          << o->capacity() << ", largest " << o->maxMessageSize() << ", active "
          << o->isActive();
      // The in-place test of a small frame: no frame open and active, and
      // always room in an empty buffer.
      bool const fits = o->fitsInPlace<40>();
      ASSERT_TRUE(!fits || (o->isActive() && !o->inFrame())) << "step " << step;
      if (o->isActive() && !o->inFrame() && o->bytesQueued() == 0) {
        ASSERT_TRUE(fits) << "step " << step;
      }
      ASSERT_GE(o->maxMessageSize(), Out::kMinCapacity) << "step " << step;
      if (o->inFrame()) o->frameEnd();
    }
  });
}

TEST(AttrLogOut, ACutLogDropsWhatIsWritten) {
  InProcessPair pair;
  writeMessage(pair.a()->out(), {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << 1u; });
  pair.cut();
  EXPECT_TRUE(pair.isCut());
  EXPECT_FALSE(pair.a()->out()->isActive());
  EXPECT_FALSE(pair.a()->out()->hasSufficientBuffer());
  writeMessage(pair.a()->out(), {EntityId(5), 301, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << 2u; });
  EXPECT_EQ(pair.a()->out()->bytesQueued(), 0u);
  EXPECT_EQ(pair.a()->out()->framesDropped(), 1u);
  EXPECT_EQ(pair.transfer(*pair.a()), 0u);
  MsgHeader h;
  EXPECT_FALSE(pair.b()->in()->nextHeader(h));
}

// ---- Entity ids

TEST(AttrLogDemuxer, IdsAreAssignedUniqueAndTellTheEndsApart) {
  InProcessPair pair;
  std::vector<EntityId> seen;
  for (Demuxer* d : {pair.a().ptr(), pair.b().ptr()})
    for (int i = 0; i < 50; ++i) {
      EntityId id = d->entityIdNew();
      EXPECT_TRUE(id.isAssigned());
      EXPECT_EQ((id.value() >> 1) & 1, d->side());
      EXPECT_NE(id, Kiv::NboAttrLog::kConnectionEntityId);
      seen.push_back(id);
    }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  // An id the peer took on this end's side is not handed out again.
  Demuxer& d = *pair.a();
  auto sa = Kiv::make<Kiv::Entity::KivNboAttrLogSa>(
      Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(), 0, d.out(), nullptr);
  EntityId next((seen.size() / 2 + 1) << 2 | 1);
  sa->doEntityIdIs(next, &d, true);
  EXPECT_TRUE(sa->hasUnifiedEntityId());
  EXPECT_TRUE(sa->isAnnounced());
  EXPECT_NE(d.entityIdNew(), next);
  auto other = Kiv::make<Kiv::Entity::KivNboAttrLogSa>(
      Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(), 0, d.out(), nullptr);
  EXPECT_THROW(other->doEntityIdIs(next, &d, true), Kiv::NameInUseException);
  EXPECT_THROW(other->doEntityIdIs(EntityId(8), &d, true), Kiv::RangeException);
  EXPECT_EQ(d.reactor(next), sa.ptr());
  EXPECT_EQ(d.reactorDel(next).ptr(), sa.ptr());
  EXPECT_EQ(d.reactor(next), nullptr);
}

// ---- The drain step

// Writes `total` messages of attribute 300, one per step, stopping when the
// demultiplexer says so; resumes from the attribute it returned.
class CountingSa : public Kiv::Entity::KivNboAttrLogSa {
 public:
  CountingSa(Ptr<Out> const& out, int total, bool stuck = false)
      : KivNboAttrLogSa(Kiv_BitSet(), 0, out, nullptr),
        left_(total),
        stuck_(stuck) {}
  Kiv::AttributeId handleAttrFlowOut(Kiv::AttributeId start) override {
    starts.push_back(start);
    if (stuck_) return start;
    while (left_ > 0) {
      --left_;
      writeMessage(nboAttrLogOut(), {entityId(), 300, 1, 0, 0, 0},
                   [&](Ptr<Out> const& o) { o << static_cast<U32>(left_); });
      if (!continueFlowOut()) return 1000 + left_;
    }
    return 0;
  }
  std::vector<Kiv::AttributeId> starts;

 private:
  int left_;
  bool stuck_;
};

TEST(AttrLogDemuxer, DrainIsRoundRobinWithinTheQuantumAndResumes) {
  Link link;
  Demuxer& d = link.demux();
  d.flowOutQuantumIs(2);
  std::vector<Ptr<CountingSa>> sas;
  for (int total : {3, 5, 1}) {
    auto sa = Kiv::make<CountingSa>(link.out(), total);
    sa->kivOnInit();
    EXPECT_TRUE(sa->hasFlag(Kiv::SaFlag::isWriteThrough));
    d.createFlowOut(sa, {}, false, 7);
    EXPECT_FALSE(sa->hasFlag(Kiv::SaFlag::isWriteThrough));
    sas.push_back(sa);
  }
  EXPECT_EQ(d.pendingFlowOuts(), 3u);
  EXPECT_EQ(d.drainFlowOuts(), 9u);
  std::vector<EntityId> order;
  for (auto& m : link.take()) order.push_back(m.h.entityId);
  EntityId a = sas[0]->entityId(), b = sas[1]->entityId(),
           c = sas[2]->entityId();
  EXPECT_EQ(order, (std::vector<EntityId>{a, a, b, b, c, a, b, b, b}));
  EXPECT_EQ(sas[0]->starts, (std::vector<Kiv::AttributeId>{7, 1001}));
  EXPECT_EQ(sas[1]->starts, (std::vector<Kiv::AttributeId>{7, 1003, 1001}));
  for (auto& sa : sas) {
    EXPECT_EQ(sa->flowOut(), nullptr);
    EXPECT_TRUE(sa->hasFlag(Kiv::SaFlag::isWriteThrough));
  }
  EXPECT_EQ(d.pendingFlowOuts(), 0u);
}

TEST(AttrLogDemuxer, DrainWaitsForRoomAndStopsWhenEveryWalkIsStuck) {
  Link link(300);
  Demuxer& d = link.demux();
  auto sa = Kiv::make<CountingSa>(link.out(), 40);
  sa->kivOnInit();
  d.createFlowOut(sa, {}, false, 7);
  auto stuck = Kiv::make<CountingSa>(link.out(), 0, true);
  stuck->kivOnInit();
  d.createFlowOut(stuck, {}, false, 7);
  std::size_t messages = 0;
  for (int round = 0; round < 100 && sa->flowOut(); ++round) {
    U32 const room = link.out()->freeBytes();
    d.drainFlowOuts();
    EXPECT_LE(link.out()->bytesQueued(), std::max<U32>(room, 300));
    // Nothing moves while the bytes are held back.
    U32 const held = link.out()->bytesQueued();
    EXPECT_EQ(d.drainFlowOuts(), 0u);
    EXPECT_EQ(link.out()->bytesQueued(), held);
    messages += link.take().size();
  }
  EXPECT_EQ(messages, 40u);
  EXPECT_EQ(sa->flowOut(), nullptr);
  EXPECT_NE(stuck->flowOut(), nullptr);  // still pending, never spinning
  EXPECT_EQ(d.drainFlowOuts(), 0u);
}

TEST(AttrLogDemuxer, AReplacedFlowOutAbortsWhatThePeerHasPartOf) {
  Link link;
  Demuxer& d = link.demux();
  auto sa = Kiv::make<CountingSa>(link.out(), 1);
  sa->kivOnInit();
  auto first = d.createFlowOut(sa, {}, false, 7);
  first->attrIdIs(264);
  Kiv::NboAttrLog::kivFlowOutValueEnq(first.ptr(), Kiv::StringCursor{"ab", 1});
  EXPECT_TRUE(first->hasSavedValue(264));
  EXPECT_EQ(first->outstandingKeys(), 1u);
  first->attrIdIs(260);
  Kiv::NboAttrLog::kivFlowOutBookmarkEnq(first.ptr(), U32{3});
  EXPECT_THROW(Kiv::NboAttrLog::kivFlowOutBookmarkEnq(first.ptr(), U32{4}),
               Kiv::InternalException);
  sa->doThis();  // the initial transfer replaces it
  auto second = sa->flowOut();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->streamAdapter(), nullptr);
  EXPECT_TRUE(second->isInitialTransfer());
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeTransferring);
  std::vector<Kiv::AttributeId> aborts;
  for (auto const& [a, pending] : second->pendingAbort()) aborts.push_back(a);
  EXPECT_EQ(aborts, (std::vector<Kiv::AttributeId>{260, 264}));
  EXPECT_EQ(d.pendingFlowOuts(), 1u);
}

TEST(AttrLogDemuxer, AnInitialTransferEndsInSyncMode1) {
  Link link;
  auto sa = Kiv::make<CountingSa>(link.out(), 1);
  sa->kivOnInit();
  sa->doThis();
  auto const e = sa->entityId();
  EXPECT_EQ(link.pump(),
            (std::vector<Msg>{msg(e, 300, 1, 0, 0, {U32{0}}), syncMsg(e, 1)}));
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeSynced);
  EXPECT_EQ(sa->flowOut(), nullptr);
  sa->doThis();
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeTransferring);
  EXPECT_EQ(link.pump(), (std::vector<Msg>{syncMsg(e, 1)}));
}

TEST(AttrLogDemuxer, MountingNeedsADemuxerAndRoom) {
  auto bare = Kiv::make<Out>();
  auto root = Kiv::make<Kiv::Entity>(Kiv::Name("r"));
  EXPECT_THROW(Kiv::NboAttrLog::mount(root, bare), Kiv::RangeException);
  Link link(300);
  writeMessage(link.out(), {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& o) { o << 1u; });
  EXPECT_THROW(Kiv::NboAttrLog::mount(root, link.out()),
               Kiv::AttrLogRecordException);
  link.take();
  // A plain entity has no stream adapter.
  EXPECT_THROW(Kiv::NboAttrLog::mount(root, link.out()), Kiv::RangeException);
}

TEST(AttrLogDemuxer, EntityIdOfAnEntityWithoutAdapterIsUnavailable) {
  Link link;
  auto root = Kiv::make<Kiv::Entity>(Kiv::Name("r"));
  Ptr<Out const> out(link.out());
  EXPECT_EQ(root->entityId(out, true, false, false), EntityId());
  EXPECT_THROW(root->entityId(out, false, true, true),
               Kiv::EntityIdUnavailableException);
}

}  // namespace
