// The attribute log's framework: encoding, bounded buffers, connections,
// entity ids and the demultiplexer's drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "attrlog_decoder.h"

namespace {

using namespace attrlogtest;
using Kiv::Ptr;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::In;
using Kiv::NboAttrLog::InProcessPair;
using Kiv::NboAttrLog::Out;
// These two tokens frame each payload; on the wire they carry the values 1 and 3, as the
// byte-order test spells out.
constexpr auto kT1 = Kiv::Connection::Out::kPayloadBegin;
constexpr auto kT3 = Kiv::Connection::Out::kPayloadEnd;

// Copies everything `out` holds into a fresh input.
Ptr<In> deliver(Out& out, U32 inCapacity = In::kDefaultCapacity) {
  auto in = Kiv::make<In>(inCapacity);
  // Moving drains `out` and gives its room back, which the pieces test relies on when it writes to
  // one output again and again.
  Kiv::Connection::moveBytes(out, *in);
  return in;
}

// The order matters: header, opening token, payload, closing token. A payload that throws leaves
// the closing token unwritten, and the output tests check that nothing of such a message stays
// queued.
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
  MsgHeader const h{EntityId(0x0102030405060709), -268, 0, 77, 151, 1};
  // Writing a cursor advances it, so after the whole of "abcdef" has gone out its position is 6.
  Kiv::StringCursor piece{"abcdef", 0};
  writeMessage(o, h, [&](Ptr<Out> const& out) {
    out << true << -5 << 7u << (U64{1} << 40) << 9ull << Kiv::String8("text")
        << Kiv::Name("name") << EntityId(11) << Kiv::TypeId(Kiv::Name("X::Y"))
        << piece;
    // The section change travels inside the payload and is read back as Section{3}, between the
    // values around it.
    out->currentPayloadSectionIs(Out::kCtorArgsSection);
    out->putU16(0xBEEF);
  });
  EXPECT_EQ(piece.position, 6u);
  auto in = deliver(*o);
  auto got = Decoder().read(*in);
  ASSERT_EQ(got.size(), 1u);
  // The header went out with a size of 77 and the variable flag off, and comes back with size 0
  // and the flag on, because a payload of several values has no fixed size.
  EXPECT_EQ(got[0], msg(EntityId(0x0102030405060709), -268, 1, 0, 151,
                        {true, std::int32_t{-5}, U32{7}, U64{1} << 40, U64{9},
                         Str{"text"}, Str{"name"}, EntityId(11), Type{"X::Y"},
                         Piece{6, 0, "abcdef"}, Section{3}, Kiv::U16{0xBEEF}}));
}

TEST(AttrLogEncoding, HeaderAndValuesAreInNetworkByteOrder) {
  auto o = Kiv::make<Out>();
  writeMessage(o, {EntityId(0x1122334455667789), 0x01020304, 1, 5, 6, 0},
               [](Ptr<Out> const& out) { out << 0xA1B2C3D4u; });
  auto r = o->ready();
  std::vector<U8> bytes(r.begin(), r.end());
  // The frame length counts what follows it: 13 header bytes (8 entity id, 4 attribute id, 1
  // kind), 2 for the opening token, 5 for the tagged U32 and 2 for the closing token make 22, or
  // 26 bytes with the length itself. The size 5 given in the header appears nowhere.
  std::vector<U8> const expected = {0,
                                    0,
                                    0,
                                    22,  // frame length
                                    0x11,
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
  // The headers here deliberately disagree with their payloads, so the expected values can only
  // come from what the reader finds.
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
  // A lone bool or U64 is reported as fixed, with 1 or 8 bytes.
  EXPECT_EQ(got[0], msg(EntityId(5), 10, 0, 1, 0, {true}));
  EXPECT_EQ(got[1], msg(EntityId(5), 11, 0, 8, 0, {U64{3}}));
  // A lone U32 is reported as variable although the header claimed a fixed 8 bytes; so are two
  // values in one payload and an empty payload.
  EXPECT_EQ(got[2], msg(EntityId(5), 12, 1, 0, 0, {U32{3}}));
  EXPECT_EQ(got[3], msg(EntityId(5), 13, 1, 0, 0, {true, false}));
  EXPECT_EQ(got[4], msg(EntityId(5), 14, 1, 0, 0, {}));
  // The kind is one byte.
  EXPECT_THROW(o->nextHeaderIs({EntityId(5), 1, 1, 0, 256, 0}),
               Kiv::InternalException);
}

TEST(AttrLogEncoding, MessagesArriveWhateverTheChunkSize) {
  // Small chunks cut frames inside the length, the header and the values alike; 64 also lets one
  // chunk hold the end of a frame and the start of the next.
  for (U32 chunk : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    InProcessPair pair;
    // The first string is empty and the last has 40 characters, so the frames differ in length and
    // their ends drift against the chunks.
    for (int i = 0; i < 5; ++i)
      writeMessage(pair.a()->out(), {EntityId(5), 300 + i, 1, 0, 0, 0},
                   [i](Ptr<Out> const& out) {
                     out << Kiv::String8(std::string(i * 10, 'x'));
                   });
    Decoder dec;
    std::vector<Msg> got;
    while (U32 n = pair.transfer(*pair.a(), chunk)) {
      EXPECT_LE(n, chunk);
      // Reading after each chunk is the point: an incomplete frame has to stay in the input
      // untouched until its last byte arrives.
      for (auto& m : dec.read(*pair.b()->in())) got.push_back(m);
    }
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(got[i], msg(EntityId(5), 300 + i, 1, 0, 0,
                            {Str{std::string(i * 10, 'x')}}));
  }
}

// ---- Hostile input

struct Corruption {
  char const* name;
  // Edits the bytes of one message whose payload is T1, U32 7, string
  // "abc", piece of "hello" (offset 0, 5 bytes), T3; then reading raises.
  std::function<void(std::vector<U8>&)> edit;
  bool poisons;  // framing is lost: the input goes inactive
};

// The corruption cases patch this message at fixed offsets, so a change to its payload shifts them
// and the table must be adjusted with it.
std::vector<U8> sampleMessage() {
  auto o = Kiv::make<Out>();
  Kiv::StringCursor c{"hello", 0};
  writeMessage(o, {EntityId(5), 300, 1, 0, 0, 0}, [&](Ptr<Out> const& out) {
    out << 7u << Kiv::String8("abc") << c;
  });
  auto r = o->ready();
  return {r.begin(), r.end()};
}

// Lengths on the wire are big-endian; this overwrites the 4 bytes at `at` and leaves the buffer's
// size alone.
void setBig(std::vector<U8>& b, std::size_t at, U32 v) {
  Kiv::Wire::putBig(b.data() + at, v, 4);
}

TEST(AttrLogHostileInput, CorruptMessagesRaiseAndTheStreamGoesOn) {
  // Offsets in sampleMessage(): frame length 0, header 4..16, T1 17, U32 19,
  // string 24 (length at 25, text 29), piece 32 (total 33, offset 37,
  // length 41, text 45), T3 50; 52 bytes.
  Corruption const cases[] = {
      {"wrong tag", [](auto& b) { b[19] = Kiv::Wire::kBool; }, false},
      {"unknown tag", [](auto& b) { b[19] = 0x7F; }, false},
      {"string longer than the message", [](auto& b) { setBig(b, 25, 1000); },
       false},
      {"string length near 4G", [](auto& b) { setBig(b, 25, 0xFFFFFFFF); },
       false},
      {"piece beyond its total", [](auto& b) { setBig(b, 33, 3); }, false},
      {"piece not at the start", [](auto& b) { setBig(b, 37, 1); }, false},
      {"piece longer than the message", [](auto& b) { setBig(b, 41, 99); },
       false},
      {"huge total", [](auto& b) { setBig(b, 33, 0x7FFFFFFF); }, false},
      {"unknown token", [](auto& b) { b[18] = 2; }, false},
      {"frame shorter than a header",
       [](auto& b) {
         // A length of 10 is below the 13 bytes of a header. Cutting the buffer to 14, which is 4
         // + 10, keeps the framing consistent, so the good message starts exactly where the length
         // says.
         setBig(b, 0, 10);
         b.resize(14);
       },
       false},
      {"frame longer than the input buffer",
       [](auto& b) { setBig(b, 0, 0x00FFFFFF); }, true},
  };
  auto const good = sampleMessage();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    c.edit(bad);
    // The damaged message and an intact one share one input, so that recovery can be observed
    // after the failure.
    auto in = Kiv::make<In>();
    in->receive(bad.data(), static_cast<U32>(bad.size()));
    in->receive(good.data(), static_cast<U32>(good.size()));
    Decoder dec;
    // The reads follow the sample's layout, so a corruption is met at the value it damages. An
    // input that yields no header is turned into the same exception and passes as well.
    EXPECT_THROW(
        {
          MsgHeader h;
          if (!in->nextHeader(h)) throw Kiv::RangeException("no message");
          in->nextToken();
          in->nextU32();
          in->nextString();
          Kiv::StringAssembly a;
          in->nextPiece(a);
          in->nextToken();
        },
        Kiv::RangeException);
    // The claimed length is larger than the buffer, so the frame can never be held whole and its
    // end, where the next one would start, cannot be reached.
    if (c.poisons) {
      EXPECT_FALSE(in->isActive());
      MsgHeader h;
      EXPECT_FALSE(in->nextHeader(h));
      continue;
    }
    // The next message is read whole.
    auto rest = dec.read(*in);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], msg(EntityId(5), 300, 1, 0, 0,
                           {U32{7}, Str{"abc"}, Piece{5, 0, "hello"}}));
  }
}

TEST(AttrLogHostileInput, RandomBytesNeverCrashOrOverread) {
  // The seed is fixed, so a failing round fails again on the next run.
  std::mt19937 rng(20240611);
  auto const good = sampleMessage();
  for (int round = 0; round < 2000; ++round) {
    std::vector<U8> bytes = good;
    // Flip a few bytes, sometimes the frame length too, and cut anywhere.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = rng();
    // The new length lies between 0 and the full size, both included, so empty input and uncut
    // messages occur too.
    bytes.resize(rng() % (bytes.size() + 1));
    // The smallest capacity makes it likely that an altered frame length goes beyond the buffer.
    auto in = Kiv::make<In>(Kiv::Connection::Out::kMinCapacity);
    in->receive(bytes.data(), static_cast<U32>(bytes.size()));
    Kiv::StringAssembly a;
    MsgHeader h;
    // An exception of the library's own kind is an acceptable result. The test can fail only
    // through a crash, a hang or an exception of another type.
    try {
      while (in->nextHeader(h)) {
        while (in->bytesLeft()) {
          // Choosing the reader by the tag gets past values that are still intact and so deeper
          // into the message than a fixed sequence would. The loop depends on each read either
          // consuming bytes or throwing.
          switch (in->peekTag()) {
            case Kiv::Wire::kPiece:
              in->nextPiece(a);
              break;
            case Kiv::Wire::kString:
              in->nextString();
              break;
            case Kiv::Wire::kU32:
              in->nextU32();
              break;
            case Kiv::Wire::kToken:
              in->nextToken();
              break;
            default:
              in->nextEntityId();
          }
        }
      }
    } catch (Kiv::Exception const&) {
    }
  }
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
    // Five bytes are the U32's tag and its 4 value bytes. The entity id behind it exists in the
    // message but lies outside the limit, so reading it throws; once the anchor's scope ends it
    // can be read.
    Kiv::ConnectionInSizeAnchor anchor(*in, 5);  // the first U32 only
    EXPECT_EQ(in->nextU32(), 1u);
    EXPECT_THROW(in->nextEntityId(), Kiv::RangeException);
  }
  U32 const at = in->position();
  EXPECT_EQ(in->nextEntityId(), EntityId(9));
  // Overwrites the id in place; going back to `at` and reading again shows the new value.
  in->entityIdAtIs(at, EntityId(21));
  in->positionIs(at);
  EXPECT_EQ(in->nextEntityId(), EntityId(21));
  // One byte further on is the inside of the id, not its start, so the patch is refused. Near the
  // end of the frame an id would not fit.
  EXPECT_THROW(in->entityIdAtIs(at + 1, EntityId(1)), Kiv::RangeException);
  EXPECT_THROW(in->entityIdAtIs(in->frameLength() - 2, EntityId(1)),
               Kiv::RangeException);
}

// ---- The bounded output buffer

TEST(AttrLogOut, RoomDecidesAndAMessageIsNeverSplit) {
  auto o = Kiv::make<Out>(300);
  EXPECT_EQ(o->maxMessageSize(), 300u);
  EXPECT_EQ(Kiv::make<Out>()->maxMessageSize(), 32768u);
  // 100 bytes is below the smallest capacity accepted.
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
  // The queued message takes 26 bytes and leaves 274 of 300 free. That already counts as
  // insufficient although another small message would fit, since a message may be as large as the
  // whole capacity.
  EXPECT_FALSE(o->hasSufficientBuffer());

  // A message beyond the largest size is refused whole.
  EXPECT_THROW(writeMessage(o, {EntityId(5), 301, 1, 0, 0, 0},
                            [](Ptr<Out> const& out) {
                              out << Kiv::String8(std::string(400, 'x'));
                            }),
               Kiv::RangeException);
  // The queue is back at its earlier size and no frame is open, so the next message can be written
  // as if the refused one had not been tried.
  EXPECT_EQ(o->bytesQueued(), one);
  EXPECT_FALSE(o->inFrame());

  // Beyond capacity and slack: refused whole, to be written again later.
  std::size_t written = 0;
  // Each of these messages takes 226 bytes and could fit an empty output, so the refusal has
  // another type than for the oversized one: AttrLogRecordException here means try again later,
  // RangeException above means it can never fit.
  try {
    for (;; ++written)
      writeMessage(o, {EntityId(5), 302, 1, 0, 0, 0}, [](Ptr<Out> const& out) {
        out << Kiv::String8(std::string(200, 'y'));
      });
  } catch (Kiv::AttrLogRecordException const&) {
  }
  EXPECT_GT(written, 0u);
  EXPECT_LE(o->bytesQueued(), 300 + Kiv::Connection::Out::kSlack);
  // The input is large enough for all that is queued, so a count of 1 + written shows that the
  // refused message left no partial frame behind.
  auto got = Decoder().read(*deliver(*o, 64 * 1024));
  EXPECT_EQ(got.size(), 1 + written);  // nothing half written
}

TEST(AttrLogOut, PiecesTakeNoMoreThanTheRoom) {
  auto o = Kiv::make<Out>(256);
  Kiv::StringCursor c{Kiv::String8(std::string(1000, 'p')), 0};
  std::string joined;
  Decoder dec;
  while (!c.atEnd()) {
    // Taken before the write: the cursor must cut its piece so that the complete message, header
    // and tokens included, stays within this room.
    U32 const room = o->freeBytes();
    writeMessage(o, {EntityId(5), 264, 1, 0, 0, 0},
                 [&](Ptr<Out> const& out) { out << c; });
    EXPECT_LE(o->bytesQueued(), room);
    for (auto& m : dec.read(*deliver(*o)))
      joined += std::get<Piece>(m.v.at(0)).text;
  }
  // The pieces have to join without gaps or repeats, which shows that the cursor moves by exactly
  // what each message carried.
  EXPECT_EQ(joined, std::string(1000, 'p'));
}

TEST(AttrLogOut, ACutLogDropsWhatIsWritten) {
  InProcessPair pair;
  writeMessage(pair.a()->out(), {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& out) { out << 1u; });
  pair.cut();
  EXPECT_TRUE(pair.isCut());
  EXPECT_FALSE(pair.a()->out()->isActive());
  EXPECT_FALSE(pair.a()->out()->hasSufficientBuffer());
  // Writing to a cut log does not throw; the message is discarded and counted, so a writer may
  // finish its work without checking for the cut first.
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
      // Bit 1 of an id holds the side that assigned it, which is why two ends can hand out ids
      // independently without clashing.
      EXPECT_EQ((id.value() >> 1) & 1, d->side());
      EXPECT_NE(id, Kiv::NboAttrLog::kConnectionEntityId);
      seen.push_back(id);
    }
  // Sorting brings equal ids together, so a single pass over neighbours finds a duplicate across
  // both ends.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  // An id the peer took on this end's side is not handed out again.
  Demuxer& d = *pair.a();
  auto sa = Kiv::make<Kiv::Entity::KivNboAttrLogSa>(
      Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(), 0, d.out(), nullptr);
  // `seen` holds 100 ids, 50 from each end, so this is 51 << 2 | 1 = 205. Bit 1 is 0, which puts
  // it on the side of pair.a(), with the number following the 50 already handed out.
  EntityId next((seen.size() / 2 + 1) << 2 | 1);
  sa->doEntityIdIs(next, &d, true);
  EXPECT_TRUE(sa->hasUnifiedEntityId());
  EXPECT_TRUE(sa->isAnnounced());
  EXPECT_NE(d.entityIdNew(), next);
  auto other = Kiv::make<Kiv::Entity::KivNboAttrLogSa>(
      Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(), 0, d.out(), nullptr);
  // The same id cannot belong to two adapters, and 8 is refused for another reason: unlike 205, it
  // has its lowest bit clear.
  EXPECT_THROW(other->doEntityIdIs(next, &d, true), Kiv::NameInUseException);
  EXPECT_THROW(other->doEntityIdIs(EntityId(8), &d, true), Kiv::RangeException);
  EXPECT_EQ(d.reactor(next), sa.ptr());
  // Removal returns the adapter that was registered, and a later lookup of the id finds nothing.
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
  // Returning 0 ends the walk; anything else is the attribute to resume from. Returning `start`
  // itself reports no progress, which is what a stuck walk does.
  Kiv::AttributeId handleAttrFlowOut(Kiv::AttributeId start) override {
    starts.push_back(start);
    if (stuck_) return start;
    while (left_ > 0) {
      --left_;
      writeMessage(nboAttrLogOut(), {entityId(), 300, 1, 0, 0, 0},
                   [&](Ptr<Out> const& o) { o << static_cast<U32>(left_); });
      // The result encodes what is left: a walk of 3 stopped after 2 messages returns 1001. One
      // stopped right after its last message returns 1000 and is called once more, to return 0.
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
  // A walk may write two messages before the next one gets its turn.
  d.flowOutQuantumIs(2);
  std::vector<Ptr<CountingSa>> sas;
  for (int total : {3, 5, 1}) {
    auto sa = Kiv::make<CountingSa>(link.out(), total);
    sa->kivOnInit();
    // Write-through is off while a flow-out is pending and on again once the walk has ended, as
    // checked at the bottom.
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
  // First round: two from a, two from b and the single one of c, which is then finished. Second:
  // the last of a and two more of b. Third: the last of b.
  EXPECT_EQ(order, (std::vector<EntityId>{a, a, b, b, c, a, b, b, b}));
  EXPECT_EQ(sas[0]->starts, (std::vector<Kiv::AttributeId>{7, 1001}));
  // 5 messages at two per turn leave 3, then 1, hence the resume points 1003 and 1001 after the
  // initial 7.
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
  // This walk writes nothing and reports no progress; it shares the drain with one that does, and
  // must neither block it nor keep the drain looping.
  auto stuck = Kiv::make<CountingSa>(link.out(), 0, true);
  stuck->kivOnInit();
  d.createFlowOut(stuck, {}, false, 7);
  std::size_t messages = 0;
  // The limit of 100 rounds turns a walk that does not finish into a failure instead of a hang; at
  // one message a round the 40 would still fit.
  for (int round = 0; round < 100 && sa->flowOut(); ++round) {
    U32 const room = link.out()->freeBytes();
    d.drainFlowOuts();
    EXPECT_LE(link.out()->bytesQueued(), std::max<U32>(room, 300));
    // Nothing moves while the bytes are held back.
    U32 const held = link.out()->bytesQueued();
    // A second drain without taking the bytes must come back with nothing, for the room has not
    // changed.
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
  // The cursor stands at 1 of 2, so the peer holds part of the value of attribute 264. Attribute
  // 260 gets a bookmark below, and one attribute cannot have two.
  Kiv::NboAttrLog::kivFlowOutValueEnq(first.ptr(), Kiv::StringCursor{"ab", 1});
  EXPECT_TRUE(first->hasSavedValue(264));
  EXPECT_EQ(first->outstandingKeys(), 1u);
  first->attrIdIs(260);
  Kiv::NboAttrLog::kivFlowOutBookmarkEnq(first.ptr(), U32{3});
  EXPECT_THROW(Kiv::NboAttrLog::kivFlowOutBookmarkEnq(first.ptr(), U32{4}),
               Kiv::InternalException);
  // The replacement inherits the unfinished attributes as aborts, so the peer can be told to
  // discard its parts. They are listed as 260, 264, although 264 was queued first.
  sa->doThis();  // the initial transfer replaces it
  auto second = sa->flowOut();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->streamAdapter(), nullptr);
  EXPECT_TRUE(second->isInitialTransfer());
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeTransferring);
  std::vector<Kiv::AttributeId> aborts;
  for (auto const& [a, pending] : second->pendingAbort()) aborts.push_back(a);
  EXPECT_EQ(aborts, (std::vector<Kiv::AttributeId>{260, 264}));
  // The old flow-out was detached and replaced, so only one is pending.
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
  // The walk has no messages left, so the second transfer produces just the sync message: the peer
  // is told of the end even when there was nothing to send.
  sa->doThis();
  EXPECT_EQ(sa->syncMode(), Kiv::StreamAdapter::syncModeTransferring);
  EXPECT_EQ(link.pump(), (std::vector<Msg>{syncMsg(e, 1)}));
}

TEST(AttrLogDemuxer, MountingNeedsADemuxerAndRoom) {
  auto bare = Kiv::make<Out>();
  auto root = Kiv::make<Kiv::Entity>(Kiv::Name("r"));
  // An output that belongs to no demuxer cannot be mounted on, whatever room it has.
  EXPECT_THROW(Kiv::NboAttrLog::mount(root, bare), Kiv::RangeException);
  Link link(300);
  writeMessage(link.out(), {EntityId(5), 300, 1, 0, 0, 0},
               [](Ptr<Out> const& o) { o << 1u; });
  // Mounting asks for sufficient room first, and the 26 bytes queued out of 300 already rule that
  // out. The exception is the one that means trying again later, and taking the bytes lets the
  // next call get as far as the entity itself.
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
  // With the first set of flags the lookup answers with a default id; with the second the same
  // absence of an adapter is raised as an exception.
  EXPECT_EQ(root->entityId(out, true, false, false), EntityId());
  EXPECT_THROW(root->entityId(out, false, true, true),
               Kiv::EntityIdUnavailableException);
}

}  // namespace
