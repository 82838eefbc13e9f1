// The operator's side against a real cluster: connections over TLS, and
// `fleet watch` printing changes as they happen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "cluster.h"
#include "fleet/Keys.h"

namespace extmgr::test {
namespace {

using fleet::FleetView;
using nlohmann::json;

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), OPENSSL);
  RunResult const r = run(args);
  if (r.exitCode != 0) throw std::runtime_error("openssl: " + r.output);
}

// A throwaway authority in `dir` named `name`: name.pem and name.key.
std::string makeCa(std::string const& dir, std::string const& name) {
  std::string const at = dir + "/" + name;
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", at + ".key",
           "-out", at + ".pem", "-days", "2", "-subj", "/CN=" + name});
  return at + ".pem";
}

// A server certificate for 127.0.0.1, signed by the authority "ca".
ClientTls makeServerCerts(std::string const& dir) {
  ClientTls t{dir + "/server.pem", dir + "/server.key", makeCa(dir, "ca")};
  writeText(dir + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", t.key, "-out", dir + "/server.csr", "-subj",
           "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", t.ca, "-CAkey",
           dir + "/ca.key", "-CAcreateserial", "-out", t.cert, "-days", "2",
           "-extfile", dir + "/san.ext"});
  return t;
}

bool reported(Cluster& c, std::string const& device) {
  return c.waitView([&](FleetView const& v) {
    auto it = v.devices().find(device);
    return it != v.devices().end() && it->second.heartbeat.is_object() &&
           it->second.init.is_object();
  });
}

int exitCode(int status) {
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Credentials come from a file only: a URL carrying them is refused before
// any connection, and the secret is not repeated in the error.
TEST(FleetCredentials, AUrlCarryingThemIsRefusedWithoutEchoingThem) {
  TempDir dir;
  for (std::string const urls :
       {"nats://admin:s3cret@127.0.0.1:4222",
        "nats://127.0.0.1:4222,tls://s3cret@127.0.0.1:4223"}) {
    for (auto const& argv : std::vector<std::vector<std::string>>{
             {extmgrBin(), "fleet", "status", "--fleet", urls},
             {extmgrBin(), "bridge", "--fleet", urls, "--device", "dev1",
              "--socket", dir.path() + "/sock"}}) {
      RunResult const r = run(argv);
      EXPECT_NE(r.exitCode, 0) << argv[1] << " " << urls;
      EXPECT_NE(r.output.find("credentials in a URL are refused"),
                std::string::npos)
          << r.output;
      EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
    }
  }
}

TEST(FleetTls, BridgeAndStatusConnectWithTheCaGivenAndRefuseAnother) {
  TempDir dir;
  std::string const certs = dir.sub("certs");
  ClientTls const tls = makeServerCerts(certs);
  std::string const otherCa = makeCa(certs, "other-ca");
  Cluster c(dir, {"dev00"}, 3, tls);
  ASSERT_NE(c.urls().find("tls://"), std::string::npos);
  Device dev(dir, c, {"dev00", {}});
  dev.startAgent();
  dev.startBridge();  // given --ca
  ASSERT_TRUE(reported(c, "dev00")) << dev.bridge()->output();

  RunResult const s = fleetCmd(c, {"status", "--json"});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  EXPECT_EQ(json::parse(s.output)["devices"]["dev00"]["status"], dev.show());

  // The first of the servers, as every refusal must name it.
  std::string const server = c.urls().substr(0, c.urls().find(','));
  struct Case {
    char const* what;
    std::vector<std::string> ca;
  };
  for (Case const& k : {Case{"another authority", {"--ca", otherCa}},
                        Case{"the system's authorities", {}}}) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> argv{
        extmgrBin(),         "fleet",  "status",
        "--fleet",           c.urls(), "--credentials",
        c.adminCredentials()};
    argv.insert(argv.end(), k.ca.begin(), k.ca.end());
    RunResult const r = run(argv);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(server), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("certificate"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("DEVICE"), std::string::npos) << r.output;

    // A bridge so configured says why it cannot report, and ends.
    std::vector<std::string> bargv{extmgrBin(),     "bridge",
                                   "--socket",      dev.socket(),
                                   "--device",      "dev00",
                                   "--fleet",       c.urls(),
                                   "--credentials", c.credentialsOf("dev00")};
    bargv.insert(bargv.end(), k.ca.begin(), k.ca.end());
    Process b(bargv);
    EXPECT_EQ(exitCode(b.wait(kBound)), 4) << b.output();
    EXPECT_NE(b.output().find(server), std::string::npos) << b.output();
    EXPECT_NE(b.output().find("certificate"), std::string::npos) << b.output();
  }
}

// Waits for a line after `from` that starts with `prefix` and holds
// `part`; moves `from` past it.
bool waitLine(Process& p, std::size_t& from, std::string const& prefix,
              std::string const& part) {
  auto const deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    std::string const& out = p.output();
    for (std::size_t at = from, end;
         (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string const line = out.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) {
        from = end + 1;
        return true;
      }
    }
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !p.readSome(left)) return false;
  }
}

// Its output is a pipe, as when piped into another program: every line
// must come out as it happens, not when a buffer fills. The device beats
// once only, so that no stream of heartbeats fills the buffer for it.
TEST(FleetWatch, PrintsChangesAsTheyHappenAndEndsOnASignal) {
  TempDir dir;
  Cluster c(dir, {"dev00"});
  DeviceSpec quiet{"dev00", {}};
  quiet.heartbeat = std::chrono::hours(1);
  Device dev(dir, c, quiet);
  dev.startAgent();
  dev.startBridge();
  ASSERT_TRUE(reported(c, "dev00")) << dev.bridge()->output();
  std::string const toolsKey = fleet::encodeToken("dev00") + "." +
                               fleet::encodeToken("tools.swix") + ".";

  struct Round {
    int signal;
    char const* want;     // install or uninstall
    char const* desired;  // in the desired state written
    char const* state;    // what the device then reports
  };
  for (Round const& r :
       {Round{SIGINT, "install", "\"tools.swix\"", "\"status\":\"installed\""},
        Round{SIGTERM, "uninstall", "\"installation\":[]",
              "\"status\":\"notInstalled\""}}) {
    SCOPED_TRACE(r.want);
    std::vector<std::string> argv{extmgrBin(), "fleet", "watch"};
    for (auto const& a : c.clientArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"--credentials", c.adminCredentials()});
    Process w(argv);
    // What is there first, then a marker per bucket.
    std::size_t s1 = 0, s2 = 0;
    ASSERT_TRUE(waitLine(w, s1, "# status:", "changes below")) << w.output();
    ASSERT_TRUE(waitLine(w, s2, "# desired:", "changes below")) << w.output();
    EXPECT_NE(w.output().substr(0, s1).find("status dev00.heartbeat "),
              std::string::npos)
        << w.output();
    std::size_t const at = std::max(s1, s2);

    // A change made now shows up after the markers: the desired state,
    // then the device's report of it.
    RunResult const want = fleetCmd(c, {"want", "dev00", r.want, "tools.swix"});
    ASSERT_EQ(want.exitCode, 0) << want.output;
    std::size_t const rev = want.output.find("revision ");
    ASSERT_NE(rev, std::string::npos) << want.output;
    std::string const revision =
        " r" +
        want.output.substr(rev + 9, want.output.find(':', rev) - rev - 9);
    std::size_t seen = at;
    EXPECT_TRUE(waitLine(w, seen, "desired dev00" + revision + " ", r.desired))
        << w.output();
    seen = at;
    EXPECT_TRUE(waitLine(w, seen, "status " + toolsKey, r.state)) << w.output();

    w.signal(r.signal);
    EXPECT_EQ(exitCode(w.wait(kBound)), 0) << w.output();
  }
}

}  // namespace
}  // namespace extmgr::test
