// The agent on a directory of 1,000 packages (copies of the small fixture
// RPMs under other names): the start-up scan and `show`, beside what the
// same run takes to list the directory and to read every header with
// librpm, the floor any scan has to pay. Then the same scan with one
// more file: a SWIX of about 2 MB whose RPM member inflates to 2 GiB,
// made at bench time; a scan reads that member's header only, so it must
// cost little more time (at most 1.5 times) and little more memory (at
// most 64 MiB more at its peak), each scan in a process of its own.
//
//   build/dev/extmgr/bench/extmgr_bench
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/RpmHeader.h"
#include "agent/Scanner.h"
#include "client/Client.h"
#include "common/Print.h"
#include "common/Sys.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 1000;

std::string gWork;  // temporary tree: ext/, agent state, socket
std::string gDir;
std::string gSock;
pid_t gAgent = -1;

std::vector<std::string> names() {
  std::vector<std::string> v;
  DIR* d = ::opendir(gDir.c_str());
  if (!d) std::abort();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rpm") == 0) v.push_back(n);
  }
  ::closedir(d);
  return v;
}

void makeDirectory() {
  char tmpl[] = "/tmp/extmgr-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  gWork = tmpl;
  gDir = gWork + "/ext";
  gSock = gWork + "/run/extmgr.sock";
  fs::create_directories(gDir);
  char const* sources[] = {"hello-1.0-1.noarch.rpm", "hello-2.0-1.noarch.rpm",
                           "hello-3.0-1.noarch.rpm", "tools-1.0-1.noarch.rpm",
                           "tools-lib-1.0-1.noarch.rpm"};
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/pkg-%04d.rpm", i);
    fs::copy_file(std::string(EXTMGR_FIXTURES) + "/" + sources[i % 5],
                  gDir + name);
  }
}

// The real agent, serving the directory; returns once it says so.
void startAgent() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> args = {EXTMGR_BIN,       "agent",
                                   "--dir",          gDir,
                                   "--state-dir",    gWork + "/state",
                                   "--install-root", gWork + "/root",
                                   "--socket",       gSock};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (::posix_spawn(&gAgent, av[0], &fa, nullptr, av.data(), environ) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string seen;
  auto const deadline = std::chrono::steady_clock::now() + 120s;
  while (seen.find("serving") == std::string::npos) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      std::abort();
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) std::abort();
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The agent logs little from here on; its pipe stays open and unread.
}

void stopAgent() {
  if (gAgent <= 0) return;
  ::kill(gAgent, SIGTERM);
  int st;
  ::waitpid(gAgent, &st, 0);
}

void BM_ListDirectory(benchmark::State& st) {
  std::size_t n = 0;
  for (auto _ : st) {
    n = names().size();
    benchmark::DoNotOptimize(n);
  }
  st.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond);

// The floor of a scan: list, open each file, read its header with librpm.
void BM_ListAndReadEveryRpmHeader(benchmark::State& st) {
  for (auto _ : st) {
    std::uint64_t size = 0;
    for (auto const& n : names()) {
      std::string const p = gDir + "/" + n;
      extmgr::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      size += extmgr::readRpmHeader(fd.get(), p).installedSize;
    }
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_ListAndReadEveryRpmHeader)->Unit(benchmark::kMillisecond);

// The scanner's start-up scan into a fresh Status: headers, SHA-256 of
// every file, one Info and its Rpm per file, the inotify watch.
void BM_StartupScan(benchmark::State& st) {
  for (auto _ : st) {
    auto status = Extension::statusFactory("status");
    extmgr::Scanner scanner(status, nullptr);
    scanner.dirIs(gDir);
    if (status->infoCount() != kFiles) st.SkipWithError("files missing");
  }
}
BENCHMARK(BM_StartupScan)->Unit(benchmark::kMillisecond);

// The agent's whole start on a fresh state directory: state file,
// recovery, the scan, applying an empty Config.
void BM_AgentStart(benchmark::State& st) {
  int run = 0;
  for (auto _ : st) {
    st.PauseTiming();
    extmgr::AgentOptions o;
    o.stateDir = gWork + "/start-" + std::to_string(run++);
    o.installRoot = o.stateDir + "/root";
    o.extensionsDir = gDir;
    st.ResumeTiming();
    {
      extmgr::Agent agent(o);
      agent.start();
    }
    st.PauseTiming();
    fs::remove_all(o.stateDir);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_AgentStart)->Unit(benchmark::kMillisecond);

// A client in this process: connect, receive the complete copies of both
// trees, print Status as `show` does.
void BM_ShowInProcess(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    Kiv::EventLoop loop;
    extmgr::ClientOptions o;
    o.socket = gSock;
    extmgr::Session s(loop, o);
    s.connect();
    if (!s.waitSynced(std::chrono::steady_clock::now() + 60s)) {
      st.SkipWithError("no sync");
      break;
    }
    std::ostringstream os;
    extmgr::printText(os, *s.status());
    bytes = os.str().size();
    if (s.status()->infoCount() != kFiles) st.SkipWithError("files missing");
  }
  st.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShowInProcess)->Unit(benchmark::kMillisecond);

// `extmgr show > /dev/null` as a user runs it: process start included.
void BM_ShowCommand(benchmark::State& st) {
  std::vector<std::string> args = {EXTMGR_BIN, "show", "--socket", gSock};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto _ : st) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      st.SkipWithError("extmgr show failed");
  }
}
BENCHMARK(BM_ShowCommand)->Unit(benchmark::kMillisecond);

}  // namespace

// A SWIX whose RPM member is a real package followed by zeros up to
// 2 GiB: its header reads, its size is what a hostile file would declare.
void writeHugeSwix(std::string const& path) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a,
                            "zip:compression=deflate,zip:compression-level=1");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  auto member = [&](std::string const& name, std::int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    if (archive_write_header(a, e) != ARCHIVE_OK) std::abort();
    archive_entry_free(e);
  };
  std::string const manifest = "primaryRpm: big.rpm\n";
  member("manifest.txt", static_cast<std::int64_t>(manifest.size()));
  archive_write_data(a, manifest.data(), manifest.size());
  std::ifstream in(std::string(EXTMGR_FIXTURES) + "/hello-1.0-1.noarch.rpm",
                   std::ios::binary);
  std::string const rpm((std::istreambuf_iterator<char>(in)), {});
  std::int64_t const total = std::int64_t{2} << 30;
  member("big.rpm", total);
  archive_write_data(a, rpm.data(), rpm.size());
  std::string const zeros(1 << 20, '\0');
  for (std::int64_t left = total - static_cast<std::int64_t>(rpm.size());
       left > 0;) {
    std::size_t const n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    archive_write_data(a, zeros.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct ScanCost {
  double bestMs = 0;
  double peakMiB = 0;
};

// Five start-up scans of `dir` in a child process: the fastest, and the
// child's peak resident memory.
ScanCost scanInChild(std::string const& dir, std::size_t files) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t const pid = ::fork();
  if (pid == 0) {
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
      auto const t0 = std::chrono::steady_clock::now();
      auto status = Extension::statusFactory("status");
      extmgr::Scanner scanner(status, nullptr);
      scanner.dirIs(dir);
      auto const t1 = std::chrono::steady_clock::now();
      if (status->infoCount() != files) ::_exit(2);
      best = std::min(
          best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    (void)!::write(p[1], &best, sizeof best);
    ::_exit(0);
  }
  ::close(p[1]);
  ScanCost c;
  if (::read(p[0], &c.bestMs, sizeof c.bestMs) != sizeof c.bestMs) std::abort();
  ::close(p[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
  c.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return c;
}

void compareHugeMember() {
  std::string const big = gWork + "/ext-big";
  fs::create_directories(big);
  for (auto const& n : names())
    fs::create_hard_link(gDir + "/" + n, big + "/" + n);
  writeHugeSwix(big + "/huge.swix");
  ScanCost const plain = scanInChild(gDir, kFiles);
  ScanCost const huge = scanInChild(big, kFiles + 1);
  double const ratio = huge.bestMs / plain.bestMs;
  double const more = huge.peakMiB - plain.peakMiB;
  std::printf("scan of %d packages: %.1f ms, peak %.1f MiB\n", kFiles,
              plain.bestMs, plain.peakMiB);
  std::printf(
      "the same plus a %.1f MB SWIX with a 2 GiB member: %.1f ms, peak %.1f "
      "MiB\n",
      static_cast<double>(fs::file_size(big + "/huge.swix")) / 1e6, huge.bestMs,
      huge.peakMiB);
  std::printf(
      "time ratio %.2f (goal <= 1.5): %s; peak memory %+.1f MiB (goal <= 64): "
      "%s\n",
      ratio, ratio <= 1.5 ? "met" : "MISSED", more,
      more <= 64 ? "met" : "MISSED");
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeDirectory();
  startAgent();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopAgent();
  compareHugeMember();
  fs::remove_all(gWork);
  return 0;
}
