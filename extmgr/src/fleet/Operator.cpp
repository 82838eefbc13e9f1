// The operator's commands: they talk to the store only, never to a device.
#include <fnmatch.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "common/Exit.h"
#include "fleet/Desired.h"
#include "fleet/Keys.h"
#include "fleet/Run.h"
#include "fleet/View.h"

namespace extmgr::fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default filter ">" matches every key of the bucket.
FleetView readFleet(Bucket& status, std::string const& filter = ">") {
  FleetView v;
  for (Entry const& e : status.values(filter)) v.take(e);
  return v;
}

// "-" means the device reports nothing for the file, "?" that its latest report is not an object
// or lacks a status.
std::string cell(DeviceView const& d, std::string const& file) {
  json const* i = d.latest(file);
  if (!i) return "-";
  if (!i->is_object()) return "?";
  std::string s = i->value("status", std::string("?"));
  if (i->value("presence", std::string()) == "absent") s += " (absent)";
  return s;
}

std::string age(DeviceView const& d, std::int64_t now) {
  if (!d.heartbeat.is_object()) return "stale (none)";
  // Nanoseconds to whole seconds, rounded down: a heartbeat 12900000000 ns old shows as "12s".
  std::string const a =
      std::to_string((now - d.heartbeatAt) / 1000000000) + "s";
  return d.stale(now) ? "stale " + a : a;
}

// The file columns are the union over the devices shown, so a device without a given file gets "-"
// there and all rows have the same length.
void printTable(std::map<std::string, DeviceView const*> const& devs) {
  std::set<std::string> files;
  for (auto const& [n, d] : devs)
    for (auto const& [k, v] : d->infos) files.insert(k.first);
  std::int64_t const now = nowNs();
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"DEVICE", "HEARTBEAT", "INIT"});
  rows[0].insert(rows[0].end(), files.begin(), files.end());
  for (auto const& [n, d] : devs) {
    std::vector<std::string> r{
        n, age(*d, now),
        d->init.is_object()
            ? d->init.value("initializationStatus", std::string("?"))
            : "-"};
    for (auto const& f : files) r.push_back(cell(*d, f));
    rows.push_back(std::move(r));
  }
  // Widths need every row, which is why the rows are collected before the first one is printed.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (auto const& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  for (auto const& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the column's width plus two spaces. The last column gets none, so lines have no
      // trailing blanks.
      if (i + 1 < r.size())
        line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

// The desired state a change starts from: the key's, or for a device
// without one its Config as reported.
Desired baseOf(std::optional<Entry> const& cur, Bucket& status,
               std::string const& key, std::string const& device) {
  Desired d;
  if (cur) {
    // A malformed value stops the change, because writing over it would silently drop what the
    // operator had put there.
    try {
      return parseDesired(cur->value);
    } catch (Error const& e) {
      throw CommandError(exitcode::failed,
                         "the desired state at " + key + " revision " +
                             std::to_string(cur->revision) + " is malformed (" +
                             e.what() + "); fix or delete it first");
    }
  }
  // A group passes an empty device and so starts from an empty Desired. The lookup runs before the
  // try block, so a store error raised by it reaches casChange() and is retried there; only a
  // parse error is swallowed.
  if (!device.empty())
    if (auto rep = status.get(deviceKey(device, "config"))) try {
        d = parseDesired(rep->value);
      } catch (Error const&) {
        // A report no bridge could have written: start empty.
      }
  return d;
}

// One compare-and-set change of a desired key, made again on the fresh
// value when another writer got there first, and retried while the store
// is changing leaders. Returns the revision written.
std::uint64_t casChange(Bucket& desired, Bucket& status, std::string const& key,
                        std::string const& device,
                        std::function<void(Desired&)> const& change) {
  // Each pass reads everything again, so nothing from a failed attempt is carried over.
  for (int attempt = 1;; ++attempt) {
    try {
      // Read first: a write after it, to any key, makes this one retry.
      std::uint64_t const seq = desired.lastSequence();
      // The marker gives the stream its first sequence. The pass then starts over and counts as
      // one of the attempts.
      if (seq == 0) {
        // An empty stream has no sequence to expect.
        desired.put(kDesiredMarker, "{}");
        continue;
      }
      std::optional<Entry> cur = desired.getFromLeader(key);
      Desired d = baseOf(cur, status, key, device);
      // May run once per attempt, each time on a freshly read Desired, so `change` must not depend
      // on having run before.
      change(d);
      // Expects both the stream's sequence and the key's revision as read above; 0 stands for a
      // key that has no value yet.
      return desired.putIf(key, toText(d), seq, cur ? cur->revision : 0);
    } catch (StoreError const& e) {
      // The 40th failure goes to the caller. If none of the earlier ones is a conflict, the 39
      // pauses add up to about 10 s.
      if (attempt >= 40) throw;
      // After a conflict the new value can be read at once, so only other store errors wait before
      // the next pass.
      if (e.conflict()) {
        std::fprintf(stderr,
                     "extmgr: fleet: %s changed meanwhile; trying again on its "
                     "new value\n",
                     key.c_str());
      } else {
        std::fprintf(stderr, "extmgr: fleet: %s; trying again\n", e.what());
        std::this_thread::sleep_for(250ms);
      }
    }
  }
}

}  // namespace

// Uninstalling a file that is not named still writes the key and returns a new revision.
std::uint64_t want(Store& store, Want const& w) {
  std::string const key = w.group ? groupKey(w.target) : encodeToken(w.target);
  return casChange(store.bucket(kDesiredBucket), store.bucket(kStatusBucket),
                   key, w.group ? std::string() : w.target, [&](Desired& d) {
                     if (w.install)
                       wantInstalled(d, w.file, w.force);
                     else
                       wantRemoved(d, w.file);
                   });
}

int runInit(FleetArgs const& a, int replicas) {
  Store store(a.store);
  store.createBuckets(replicas);
  std::cout << "buckets " << kStatusBucket << " and " << kDesiredBucket << ": "
            << replicas << " replicas\n";
  return exitcode::ok;
}

int runStatus(FleetArgs const& a, std::string const& glob) {
  // The map below borrows pointers into `v`, so `v` has to stay in scope until the output is done.
  Store store(a.store);
  FleetView v = readFleet(store.bucket(kStatusBucket));
  std::map<std::string, DeviceView const*> devs;
  // With flags 0, '*' also matches a slash or a leading dot in a device name.
  for (auto const& [n, d] : v.devices())
    if (glob.empty() || ::fnmatch(glob.c_str(), n.c_str(), 0) == 0)
      devs[n] = &d;
  if (a.json) {
    std::int64_t const now = nowNs();
    // Starts as an object so that a fleet without matching devices prints {} and not null.
    json out = json::object();
    for (auto const& [n, d] : devs)
      out[n] = {{"status", d->statusJson()}, {"stale", d->stale(now)},
                {"heartbeat", d->heartbeat}, {"config", d->config},
                {"applied", d->applied},     {"malformedValues", d->malformed}};
    std::cout << json{{"devices", std::move(out)}}.dump(2) << "\n";
  } else {
    printTable(devs);
  }
  return exitcode::ok;
}

// The name is checked before the store is opened, so a usage error needs no connection.
int runWant(FleetArgs const& a, Want const& w) {
  if (w.file.empty() || w.file.find('/') != std::string::npos)
    throw CommandError(exitcode::usage,
                       "FILE is a file name, not a path: " + w.file);
  Store store(a.store);
  std::uint64_t const rev = want(store, w);
  std::cout << (w.group ? groupKey(w.target) : encodeToken(w.target))
            << ": revision " << rev << ": "
            << (w.install ? "install " : "uninstall ") << w.file
            << (w.force ? " (force)" : "") << "\n";
  return exitcode::ok;
}

// Prints from the watchers' callbacks while this thread just waits for the stop signal.
int runWatch(FleetArgs const& a) {
  UniqueFd sig = stopSignalFd();
  Store store(a.store);
  std::mutex m;
  auto printer = [&m](char const* bucket) {
    return [&m, bucket](std::optional<Entry> e) {
      // Both watchers print to the same stream; the lock keeps their lines from mixing.
      std::lock_guard<std::mutex> g(m);
      // An entry without a value marks the point where the bucket's current values have all been
      // delivered.
      if (!e)
        std::cout << "# " << bucket
                  << ": current values above, changes below\n";
      else
        std::cout << bucket << " " << e->key << " r" << e->revision << " "
                  << (e->deleted ? "deleted" : e->value) << "\n";
      // Flushed per line so that a pipe or a log file shows each change as it comes.
      std::cout.flush();
    };
  };
  // Declared after the mutex and the store, so the watchers are destroyed before the objects they
  // use.
  Watcher ws(store.bucket(kStatusBucket), ">", printer("status"));
  Watcher wd(store.bucket(kDesiredBucket), ">", printer("desired"));
  pollfd p{sig.get(), POLLIN, 0};
  // Waits without a time limit. An interrupted call is repeated, so only the stop descriptor or
  // another error ends the watch.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return exitcode::ok;
}

}  // namespace extmgr::fleet
