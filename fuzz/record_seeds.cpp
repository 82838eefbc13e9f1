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
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::InProcessPair;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
using Bytes = std::vector<Kiv::U8>;

// Drains d and takes what it wrote, without delivering it.
Bytes written(Demuxer& d) {
  Bytes b;
  for (;;) {
    d.drainFlowOuts();
    auto r = d.out()->ready();
    if (r.empty()) return b;
    b.insert(b.end(), r.begin(), r.end());
    d.out()->consume(static_cast<Kiv::U32>(r.size()));
  }
}

void save(std::string const& path, Kiv::U8 selector, Bytes const& b) {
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
Bytes peerStream(bool readOnly,
                 std::function<void(InProcessPair&, Config&, Status&)> change,
                 bool fromB) {
  peerfuzz::Setup s(readOnly);
  change(s.pair, *s.config, *s.status);
  return written(fromB ? *s.pair.b() : *s.pair.a());
}

template <class T>
Kiv::Ptr<T> copyOf(InProcessPair& pair, char const* name) {
  return Kiv::Ptr<T>(dynamic_cast<T*>(pair.b()->rootDir()->entity(name).ptr()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds CORPUS-DIR\n");
    return 2;
  }
  std::string const dir = argv[1];

  // The reader target: whole transfers, in chunks of 64 and of 8 bytes.
  save(dir + "/attrlog/config", 63, mountStream<Config>(false));
  save(dir + "/attrlog/status", 7, mountStream<Status>(true));

  // Writable copies (even selectors): the owner's changes of values,
  // members, references and long strings, in chunks of 29 and 8 bytes.
  auto ownerChanges = [](InProcessPair&, Config& c, Status& s) {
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
  };
  Bytes const owner = peerStream(false, ownerChanges, false);
  save(dir + "/peer/changes-from-owner", 8, owner);
  save(dir + "/peer/changes-from-owner-small-chunks", 2, owner);

  // Read-only peer (odd selectors): what the peer's copies would send back,
  // every message of which the owner refuses.
  auto copyChanges = [](InProcessPair& pair, Config&, Status&) {
    auto c = copyOf<Config>(pair, "config");
    auto s = copyOf<Status>(pair, "status");
    c->extensionsDirIs("/mnt/z");
    c->installationIs("d.swix", 4)->forceIs(true);
    c->installation(1)->forceIs(false);
    s->infoDel(InfoKey("a.swix", 2));
  };
  Bytes const readOnly = peerStream(true, copyChanges, true);
  save(dir + "/peer/changes-from-readonly-peer", 9, readOnly);
  save(dir + "/peer/changes-from-readonly-peer-small-chunks", 3, readOnly);
  // A read-only peer declaring a root of the owner's side, with markers.
  save(dir + "/peer/readonly-peer-declaration-and-markers", 63,
       mountStream<Config>(false));

  // A peer declaring a tree whose members it makes nondestructing, then
  // deleting them (read-only variant: the owner takes the peer's roots as
  // copies).
  {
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
    save(dir + "/peer/nondestructing-members-deleted-by-the-peer", 7, b);
    info = nullptr;
    sa = nullptr;
    status->isNondestructingIs(false);
  }
  std::printf("recorded the seeds into %s\n", dir.c_str());
  return 0;
}
