// A peer's copy that follows: the input side of the attribute log.
#include <gtest/gtest.h>

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"

namespace {

using namespace Extension;
using Kiv::Ptr;
using Kiv::NboAttrLog::InProcessPair;

template <class E>
Ptr<E> copyOf(InProcessPair& pair, char const* name) {
  // An entity of another type gives a null Ptr through the cast, so callers assert the result
  // before dereferencing it.
  return Ptr<E>(dynamic_cast<E*>(pair.b()->rootDir()->entity(name).ptr()));
}

TEST(AttrLogInput, SmokeConfigAndStatusReachThePeer) {
  InProcessPair pair;
  auto config = Kiv::make<Config>("config");
  config->extensionsDirIs("/x");
  config->installationIs("a.swix", 1)->forceIs(true);
  auto status = Kiv::make<Status>("status");
  auto info = status->infoIs(InfoKey("a.swix", 1));
  info->presenceIs(Info::present);
  auto rpm = info->rpmIs("p");
  // Longer than the 32768 bytes a default log allows one message, so this text cannot cross in a
  // single one.
  rpm->descriptionIs(std::string(100000, 'd'));
  info->installedRpmIs(rpm);
  // Both trees are filled before mounting, so the first pump has to carry existing state, not just
  // later changes.
  auto sc = Kiv::NboAttrLog::mount(config, pair.a()->out());
  auto ss = Kiv::NboAttrLog::mount(status, pair.a()->out());
  pair.pump();
  auto cb = copyOf<Config>(pair, "config");
  auto sb = copyOf<Status>(pair, "status");
  ASSERT_TRUE(cb);
  ASSERT_TRUE(sb);
  EXPECT_EQ(Kiv::canonicalDump(*config), Kiv::canonicalDump(*cb));
  EXPECT_EQ(Kiv::canonicalDump(*status), Kiv::canonicalDump(*sb));

  // These edits start on b's copy, so the dumps match only if they travel back to a.
  cb->installationIs("b.swix", 2);
  cb->installation(1)->forceIs(false);
  pair.pump();
  EXPECT_EQ(Kiv::canonicalDump(*config), Kiv::canonicalDump(*cb));
  // Removes the same rpm that installedRpmIs was given above.
  info->rpmDel("p");
  pair.pump();
  EXPECT_EQ(Kiv::canonicalDump(*status), Kiv::canonicalDump(*sb));
}

}  // namespace
