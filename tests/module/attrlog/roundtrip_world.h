// The round-trip property test's world: end a's Config and Status, the
// pair of ends, and seeded random operations on every mutator and
// collection operation, moved in random chunks. Shared with the digest
// tests, which run the same sequences with digests on.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "tests/support/copies.h"

namespace roundtrip {

using namespace Extension;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::NboAttrLog::InProcessPair;

struct World {
  explicit World(std::mt19937& r, U32 capacity)
      : rng(r), pair(InProcessPair::Options{capacity, capacity}) {}

  std::mt19937& rng;
  InProcessPair pair;
  Ptr<Config> config = Kiv::make<Config>("config");
  Ptr<Status> status = Kiv::make<Status>("status");

  U32 pick(U32 n) { return std::uniform_int_distribution<U32>(0, n - 1)(rng); }
  bool coin() { return pick(2) == 0; }
  std::string text() {
    // Long strings go in pieces across turns on small logs.
    static U32 const sizes[] = {0, 1, 7, 300, 2048, 3000, 5000, 70000};
    std::string s(sizes[pick(8)], 'x');
    for (auto& c : s) c = static_cast<char>('a' + pick(26));
    return s;
  }
  Kiv::Name rpmName() {
    return Kiv::Name(("p" + std::to_string(pick(6))).c_str());
  }
  InfoKey infoKey() {
    return InfoKey(("f" + std::to_string(pick(4)) + ".swix").c_str(), pick(2));
  }
  Ptr<Info> someInfo() {
    std::vector<Ptr<Info>> all;
    for (auto it = status->infoIter(); it; ++it) all.emplace_back(it.ptr());
    return all.empty() ? nullptr : all[pick(static_cast<U32>(all.size()))];
  }

  void configOp(Config& c) {
    U32 const index = pick(5);
    switch (pick(8)) {
      case 0:
        c.extensionsDirIs(Kiv::String8(text().c_str()));
        break;
      case 1:
        try {
          c.installationIs(("e" + std::to_string(index) + ".swix").c_str(),
                           index);
        } catch (Kiv::NameInUseException const&) {
        }
        break;
      case 2:
        c.installationDel(index);
        break;
      case 3:
      case 4:
        if (auto i = c.installation(index)) i->forceIs(coin());
        break;
      case 5:
        if (pick(8) == 0) c.installationDelAll();
        break;
      case 6:
        // Replaced under its index, maybe while its parent's value is
        // still in flight.
        if (auto i = c.installation(index)) {
          Kiv::String8 const f = i->filename();
          bool const force = i->force();
          c.installationDel(index);
          c.installationIs(f, index)->forceIs(!force);
        }
        break;
      case 7:
        // Announced again: its flow-out starts over.
        if (c.installation(index)) c.installationNotify(index);
        break;
    }
  }

  void statusOp() {
    Ptr<Info> info = someInfo();
    switch (pick(18)) {
      case 0:
        status->initializationStatusIs(
            static_cast<Status::InitializationStatus>(pick(4)));
        break;
      case 1:
        status->initializationStatusDetailIs(Kiv::String8(text().c_str()));
        break;
      case 2:
      case 3:
        status->infoIs(infoKey());
        break;
      case 4:
        if (info) status->infoDel(info->key());
        break;
      case 5:
        if (info) info->filepathIs(Kiv::String8(text().c_str()));
        break;
      case 6:
        if (info) {
          info->presenceIs(static_cast<Info::Presence>(pick(3)));
          info->statusIs(static_cast<Info::Status>(pick(3)));
          info->formatIs(static_cast<Info::Format>(pick(2)));
        }
        break;
      case 7:
        if (info) info->rpmIs(rpmName());
        break;
      case 8:
        // Made silently, filled, then announced.
        if (info && !info->rpm(rpmName())) {
          Kiv::Name n = rpmName();
          if (!info->rpm(n)) {
            auto r = info->newRpm(n);
            r->versionIs(Kiv::String8(text().c_str()));
            r->installedSizeIs(pick(1000));
            info->rpmNotify(n);
          }
        }
        break;
      case 9:
        // A reference to a deleted package cannot travel: drop both.
        if (info) {
          Kiv::Name n = rpmName();
          info->installedRpmDel(n);
          info->rpmDel(n);
        }
        break;
      case 10:
        if (info)
          if (auto r = info->rpm(rpmName())) {
            r->descriptionIs(Kiv::String8(text().c_str()));
            r->packageNameIs(Kiv::String8(text().c_str()));
            r->installedSizeIs(pick(1u << 30));
          }
        break;
      case 11:
        if (info)
          if (auto r = info->rpm(rpmName())) info->installedRpmIs(r);
        break;
      case 12:
        if (info) info->installedRpmDel(rpmName());
        break;
      case 13:
        if (info) info->primaryRpmIs(Kiv::String8(text().c_str()));
        break;
      case 14:
        // Deleted and made again under its key, then given long values
        // while the old member's may still be in pieces.
        if (info) {
          InfoKey const k = info->key();
          status->infoDel(k);
          Ptr<Info> again = status->infoIs(k);
          again->filepathIs(Kiv::String8(text().c_str()));
          if (coin())
            again->rpmIs(rpmName())->descriptionIs(
                Kiv::String8(text().c_str()));
        }
        break;
      case 15:
        // Announced again by key: the member's flow-out is replaced.
        if (info) {
          if (coin()) info->statusDetailIs(Kiv::String8(text().c_str()));
          status->infoNotify(info->key());
        }
        break;
      case 16:
        if (info) {
          Kiv::Name const n = rpmName();
          if (auto r = info->rpm(n)) {
            if (coin()) r->licenseIs(Kiv::String8(text().c_str()));
            if (coin()) {
              info->rpmNotify(n);
            } else {
              info->installedRpmDel(n);
              info->rpmDel(n);
              info->rpmIs(n)->summaryIs(Kiv::String8(text().c_str()));
            }
          }
        }
        break;
      case 17:
        if (info) info->presenceDetailIs(Kiv::String8(text().c_str()));
        break;
    }
  }

  // What a sends, recorded when set (seeds for the fuzz corpus).
  // Random operations on both roots before they are mounted, then both
  // mounted; a small log has room for one declaration at a time.
  void mountAfterSomeChanges() {
    for (int k = 0; k < 20; ++k) {
      configOp(*config);
      statusOp();
    }
    configSa = Kiv::NboAttrLog::mount(config, pair.a()->out());
    while (!pair.a()->out()->hasSufficientBuffer()) pair.pump();
    statusSa = Kiv::NboAttrLog::mount(status, pair.a()->out());
  }
  Ptr<Kiv::Entity::KivNboAttrLogSa> configSa, statusSa;

  std::string* tap = nullptr;
  U32 moveFromA(U32 max) {
    auto r = pair.a()->out()->ready();
    std::string const head(reinterpret_cast<char const*>(r.data()),
                           std::min<std::size_t>(r.size(), max));
    U32 const n = pair.transfer(*pair.a(), max);
    if (tap) tap->append(head, 0, n);
    return n;
  }

  // Bytes move in random chunks, input is applied in random steps.
  void pump() {
    for (int quiet = 0; quiet < 2;) {
      pair.a()->drainFlowOuts(pick(4) + 1);
      pair.b()->drainFlowOuts(pick(4) + 1);
      U32 const chunk = pick(3) == 0 ? ~U32{0} : pick(600) + 1;
      U32 moved = moveFromA(chunk) + pair.transfer(*pair.b(), chunk);
      U32 applied = pair.a()->processInput(pick(20) + 1) +
                    pair.b()->processInput(pick(20) + 1);
      quiet = moved || applied ? 0 : quiet + 1;
    }
    for (;;) {
      pair.a()->drainFlowOuts();
      pair.b()->drainFlowOuts();
      U32 const moved = moveFromA(~U32{0}) + pair.transfer(*pair.b());
      U32 const applied = pair.a()->processInput() + pair.b()->processInput();
      if (!moved && !applied) return;
    }
  }

  template <class E>
  Ptr<E> copy(char const* name) {
    return copies::copyOf<E>(*pair.b(), name);
  }
};

}  // namespace roundtrip
