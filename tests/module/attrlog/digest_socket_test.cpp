// Verified copies over the socket transport: an owner and its copy on one
// event loop, a socketpair between them. The transfer's end brings a
// comparison, and drift of the copy is mended the same way as in process.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"
#include "Kiv/Dump.h"
#include "Kiv/EventLoop.h"
#include "Kiv/SocketConnection.h"
#include "tests/support/digest_support.h"

namespace {

using namespace std::chrono_literals;
using namespace digest_test;
using Kiv::EventLoop;
using Kiv::Digest::Verification;
using Kiv::NboAttrLog::SocketConnection;

TEST(DigestSocket, ACopyOverASocketIsVerifiedAndMended) {
  EventLoop loop;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketConnection::Options o;
  o.timeout = 0ms;
  Ptr<SocketConnection> owner = SocketConnection::adopt(&loop, sv[0], 0, o);
  Ptr<SocketConnection> mirror = SocketConnection::adopt(&loop, sv[1], 1, o);
  owner->demuxer()->verifier().enabledIs(true);
  mirror->demuxer()->verifier().enabledIs(true);
  auto& checks = mirror->demuxer()->verifier();

  auto status = Kiv::make<Status>("status");
  for (U32 i = 0; i < 50; ++i) {
    auto info = status->infoIs(InfoKey(("f" + std::to_string(i)).c_str(), i));
    info->filepathIs("/x");
    info->rpmIs("p")->versionIs("1");
  }
  // Mounting waits until the owner knows its peer. The waits are capped at 20 seconds, so a
  // stalled loop fails the test instead of hanging it.
  ASSERT_TRUE(
      loop.runUntil([&] { return owner->demuxer()->isPeerKnown(); }, 20s));
  auto sa = Kiv::NboAttrLog::mount(status, owner->demuxer()->out());
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return mirror->demuxer()->verification().state == Verification::equal;
      },
      20s));
  // An entry of another type would cast to null, and the assertion below stops the test before the
  // dump dereferences it.
  auto copy = Ptr<Status>(dynamic_cast<Status*>(
      mirror->demuxer()->rootDir()->entity("status").ptr()));
  ASSERT_TRUE(copy);
  std::string const want = Kiv::canonicalDump(*status);
  EXPECT_EQ(Kiv::canonicalDump(*copy), want);

  // One attribute and one member are changed, so the repair should ask for exactly one of each:
  // the version of p under f7, and the missing f9.
  behindTheLog(*mirror->demuxer(), *copy, [&] {
    copy->info(InfoKey("f7", 7))->rpm("p")->versionIs("drifted");
    copy->infoDel(InfoKey("f9", 9));
  });
  owner->demuxer()->verifier().verifyNow();
  owner->demuxer()->drainFlowOuts();
  // The state was already equal after the first comparison, so waiting for it could end before the
  // drift is even found. The count of finished repairs has no such problem.
  ASSERT_TRUE(
      loop.runUntil([&] { return checks.stats().repairsCompleted == 1; }, 20s));
  EXPECT_EQ(Kiv::canonicalDump(*copy), want);
  // A total of one also shows that the comparison after the initial transfer found no difference.
  EXPECT_EQ(checks.stats().mismatches, 1u);
  EXPECT_EQ(checks.stats().attrsRequested, 1u);
  EXPECT_EQ(checks.stats().membersRequested, 1u);
  EXPECT_EQ(mirror->demuxer()->verification().state, Verification::equal);
  owner->close();
  mirror->close();
}

}  // namespace
