// Records the seed corpora of the attribute-log targets from real streams,
// so they follow the format whenever it changes: `record_seeds DIR` writes
// DIR/attrlog/* and DIR/peer/* (tools/record-seeds runs it on fuzz/corpus).
// Each seed is the target's selector byte, then the bytes one end wrote.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "peer_setup.h"

namespace {

using namespace Extension;
using Kiv::U32;
using Kiv::U8;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::InProcessPair;
using Bytes = std::vector<U8>;
using peerfuzz::selectorByte;

// Drains d and takes what it wrote, without delivering it.
Bytes written(Demuxer& d) {
  Bytes b;
  for (;;) {
    d.drainFlowOuts();
    auto r = d.out()->ready();
    if (r.empty()) return b;
    b.insert(b.end(), r.begin(), r.end());
    d.out()->consume(static_cast<U32>(r.size()));
  }
}

// Pumps the pair until nothing moves and keeps what `tapped` sent: a whole
// exchange (a digest repair) as one end's stream.
Bytes exchange(InProcessPair& pair, Demuxer& tapped) {
  Bytes b;
  Demuxer& other = pair.peerOf(tapped);
  for (;;) {
    tapped.drainFlowOuts();
    other.drainFlowOuts();
    auto r = tapped.out()->ready();
    Bytes const shown(r.begin(), r.end());
    U32 const t = pair.transfer(tapped);
    b.insert(b.end(), shown.begin(), shown.begin() + t);
    U32 const o = pair.transfer(other);
    U32 const applied = tapped.processInput() + other.processInput();
    if (!t && !o && !applied) return b;
  }
}

void save(std::string const& path, U8 selector, Bytes const& b) {
  std::ofstream f(path, std::ios::binary);
  f.put(static_cast<char>(selector));
  f.write(reinterpret_cast<char const*>(b.data()),
          static_cast<std::streamsize>(b.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The initial transfer of one filled root mounted on `side` of a pair.
template <class Root>
Bytes mountStream(bool onB) {
  InProcessPair pair;
  auto config = Kiv::make<Config>("config");
  auto status = Kiv::make<Status>("status");
  peerfuzz::fill(*config, *status);
  Demuxer& d = onB ? *pair.b() : *pair.a();
  Kiv::Ptr<Kiv::Entity> root;
  if constexpr (std::is_same_v<Root, Config>)
    root = config;
  else
    root = status;
  auto sa = Kiv::NboAttrLog::mount(root, d.out());
  return written(d);
}

// The peer target's set-up; then `change` runs and what `writer` (a or b)
// writes is the seed.
using Change = std::function<void(peerfuzz::Setup&, Config&, Status&)>;
Bytes peerStream(peerfuzz::Selector sel, Change const& change, bool fromB) {
  peerfuzz::Setup s(sel);
  change(s, *s.config, *s.status);
  return written(fromB ? *s.pair.b() : *s.pair.a());
}

// The set-up with drifted copies, then a sync point: the repair as the
// owner (a) or the copy (b) wrote it.
Bytes repairStream(bool readOnly, bool fromB) {
  peerfuzz::Setup s({readOnly, true, 1});
  s.pair.a()->verifier().verifyNow();
  return exchange(s.pair, fromB ? *s.pair.b() : *s.pair.a());
}

// Each member instantiation of `frames` wrapped in the candidate-id
// envelope (attribute 144, a plain message, or a member with values for
// one that carries them): an id list of an unknown id and the member's
// collection, the U32 that follows a positive pick, then the message's
// own payload.
Bytes enveloped(Bytes const& frames) {
  constexpr std::size_t kHead = 4 + Kiv::NboAttrLog::kHeaderSize;
  constexpr std::size_t kToken = 2;
  Bytes out;
  for (std::size_t at = 0; at + kHead <= frames.size();) {
    std::size_t const end = at + 4 + Kiv::Wire::load32(&frames[at]);
    Kiv::U8 const kind = frames[at + kHead - 1];
    bool const withValues = kind == Kiv::NboAttrLog::kMemberWithValues;
    if ((kind != Kiv::NboAttrLog::kMemberInstantiation && !withValues) ||
        end - at < kHead + 2 * kToken) {
      out.insert(out.end(), frames.begin() + at, frames.begin() + end);
      at = end;
      continue;
    }
    auto const collection =
        static_cast<std::int32_t>(Kiv::Wire::load32(&frames[at + 12]));
    auto o = Kiv::make<Kiv::NboAttrLog::Out>(1u << 20);
    o->nextHeaderIs({Kiv::EntityId(Kiv::Wire::load64(&frames[at + 4])), 144, 1,
                     0,
                     withValues ? Kiv::NboAttrLog::kMemberWithValues
                                : Kiv::NboAttrLog::kPlainMessage,
                     0});
    o->putToken(Kiv::Connection::Out::kPayloadBegin);
    o->putU16(16);  // the id list ends 16 bytes into the payload
    o->putU16(0);
    o->putInt(7);
    o->putInt(collection);
    o->putU32(0);
    o->putToken(Kiv::Connection::Out::kPayloadEnd);
    Bytes frame(o->ready().begin(), o->ready().end());
    // The member's payload goes before the closing token.
    frame.insert(frame.end() - kToken, frames.begin() + at + kHead + kToken,
                 frames.begin() + end - kToken);
    Kiv::Wire::store32(frame.data(), static_cast<U32>(frame.size() - 4));
    out.insert(out.end(), frame.begin(), frame.end());
    at = end;
  }
  return out;
}

// The reader target: whole transfers, in chunks of 64 and of 8 bytes.
void recordTransfers(std::string const& dir) {
  save(dir + "/attrlog/config", 63, mountStream<Config>(false));
  save(dir + "/attrlog/status", 7, mountStream<Status>(true));
}

// Writable copies: the owner's changes of values, members, references
// and long strings, in chunks of 29 and 8 bytes.
void recordOwnerChanges(std::string const& peer) {
  auto ownerChanges = [](peerfuzz::Setup&, Config& c, Status& s) {
    c.extensionsDirIs("/mnt/y");
    c.installationDel(2);
    c.installationIs("c.swix", 3)->forceIs(true);
    auto info = s.info(InfoKey("a.swix", 1));
    info->rpmDel("q");
    info->presenceIs(Info::present);
    auto r = info->rpmIs("r");
    r->descriptionIs(std::string(70000, 'l'));
    auto added = s.infoIs(InfoKey("b.swix", 1));
    auto p = added->rpmIs("p");
    p->versionIs("2.0");
    added->installedRpmIs(p);
    added->installedRpmIs(info->rpm("p"));
    s.info(InfoKey("a.swix", 2))->installedRpmDel("p");
  };
  Bytes const owner = peerStream({false, false, 1}, ownerChanges, false);
  save(peer + "changes-from-owner", selectorByte(false, false, 4), owner);
  save(peer + "changes-from-owner-small-chunks", selectorByte(false, false, 1),
       owner);

  // New members of each instantiating collection, each in the envelope.
  auto newMembers = [](peerfuzz::Setup&, Config& c, Status& s) {
    c.installationIs("e.swix", 5)->forceIs(true);
    s.info(InfoKey("a.swix", 1))->rpmIs("n")->versionIs("3");
    s.infoIs(InfoKey("c.swix", 1))->rpmIs("m");
  };
  save(peer + "members-in-envelopes", selectorByte(false, false, 9),
       enveloped(peerStream({false, false, 1}, newMembers, false)));
}

// Read-only peer: what the peer's copies would send back, every message
// of which the owner refuses.
void recordReadOnlyPeer(std::string const& peer) {
  auto copyChanges = [](peerfuzz::Setup& s, Config&, Status&) {
    auto c = peerfuzz::copyOf<Config>(*s.pair.b(), "config");
    auto st = peerfuzz::copyOf<Status>(*s.pair.b(), "status");
    c->extensionsDirIs("/mnt/z");
    c->installationIs("d.swix", 4)->forceIs(true);
    c->installation(1)->forceIs(false);
    st->infoDel(InfoKey("a.swix", 2));
  };
  Bytes const readOnly = peerStream({true, false, 1}, copyChanges, true);
  save(peer + "changes-from-readonly-peer", selectorByte(true, false, 4),
       readOnly);
  save(peer + "changes-from-readonly-peer-small-chunks",
       selectorByte(true, false, 1), readOnly);
  // A read-only peer declaring a root of the owner's side, with markers.
  save(peer + "readonly-peer-declaration-and-markers",
       selectorByte(true, false, 31), mountStream<Config>(false));
}

// Digest repairs of drifted copies: the owner's summary, replies and
// resent data into the copy; the copy's verdicts, queries and resend
// requests into the owner.
void recordRepairs(std::string const& peer) {
  save(peer + "repair-from-owner", selectorByte(false, true, 9),
       repairStream(false, false));
  save(peer + "repair-requests-from-copy", selectorByte(true, true, 9),
       repairStream(true, true));
}

// A peer declaring a tree whose members it makes nondestructing, then
// deleting them (read-only variant: the owner takes the peer's roots as
// copies).
void recordNondestructingDeletes(std::string const& peer) {
  InProcessPair pair;
  auto status = Kiv::make<Status>("status");
  status->isNondestructingIs(true);
  Kiv::Ptr<Info> info = status->infoIs(InfoKey("a.swix", 1));
  info->isNondestructingIs(true);
  for (char const* n : {"p", "q"}) info->rpmIs(n)->isNondestructingIs(true);
  auto sa = Kiv::NboAttrLog::mount(status, pair.b()->out());
  Bytes b = written(*pair.b());
  status->infoIs(InfoKey("b.swix", 1))->rpmIs("r")->isNondestructingIs(true);
  status->infoDel(InfoKey("a.swix", 1));
  Bytes const more = written(*pair.b());
  b.insert(b.end(), more.begin(), more.end());
  save(peer + "nondestructing-members-deleted-by-the-peer",
       selectorByte(true, false, 3), b);
  info = nullptr;
  sa = nullptr;
  status->isNondestructingIs(false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds CORPUS-DIR\n");
    return 2;
  }
  std::string const dir = argv[1];
  std::string const peer = dir + "/peer/";
  recordTransfers(dir);
  recordOwnerChanges(peer);
  recordReadOnlyPeer(peer);
  recordRepairs(peer);
  recordNondestructingDeletes(peer);
  std::printf("recorded the seeds into %s\n", dir.c_str());
  return 0;
}
