// A rollout: the file goes into each device's desired state, a batch at a
// time, and the next batch starts only once every device of this one
// reports it installed. The first failure stops it.
#include <cstdio>
#include <iostream>

#include "common/Exit.h"
#include "fleet/Keys.h"
#include "fleet/Run.h"
#include "fleet/View.h"

namespace extmgr::fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where one device stands: done, failed (with why), or not yet.
struct Verdict {
  // Both fields at their defaults mean "not yet", which is what `return {}` gives below.
  bool done = false;
  std::string failure;
};

// Judges a device by its "applied" report alone. A missing or incomplete report counts as not yet,
// so the batch's deadline decides about a device that stays silent.
Verdict verdict(DeviceView const* d, std::string const& device,
                std::string const& file, std::uint64_t rev) {
  if (!d || !d->applied.is_object()) return {};
  json const& ap = d->applied;
  // The report must come from the device's own key, not a group's, and be at least as new as the
  // change. With rev 12, a report for 11 says nothing yet, while one for 13 is judged.
  if (ap.value("source", std::string()) != encodeToken(device) ||
      ap.value("revision", std::uint64_t(0)) < rev)
    return {};  // the bridge has not taken this revision yet
  // The prefix keeps the failure text non-empty even without a reason; the caller recognises a
  // failure by that.
  if (ap.value("state", std::string()) == "refused")
    return {false, "refused: " + ap.value("reason", std::string())};
  auto const out = ap.find("outcome");
  if (out == ap.end() || !out->is_array()) return {};
  for (auto const& o : *out) {
    if (!o.is_object() || o.value("filename", std::string()) != file) continue;
    std::string const st = o.value("status", std::string());
    if (st == "installed" || st == "forceInstalled") return {true, {}};
    if (st == "missing") return {false, "the device has no such file"};
    // A status other than those above is a failure only when its detail says something else than
    // work in progress: "installing since ..." keeps waiting, as does an empty detail.
    std::string const detail = o.value("statusDetail", std::string());
    // The agent says so while its installer runs.
    bool const busy = detail.rfind("installing since ", 0) == 0 ||
                      detail.rfind("uninstalling since ", 0) == 0;
    if (!detail.empty() && !busy) return {false, detail};
  }
  return {};
}

// Joins the half-open range [from, to), matching the batch bounds in runRollout().
std::string joined(std::vector<std::string> const& v, std::size_t from,
                   std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += (s.empty() ? "" : " ") + v[i];
  return s;
}

}  // namespace

// Stopping leaves the desired states already written in place, both those of earlier batches and
// those of the batch that failed.
int runRollout(FleetArgs const& a, std::string const& file,
               std::string const& group, unsigned batch, bool force) {
  if (batch == 0)
    throw CommandError(exitcode::usage, "--batch must be at least 1");
  Store store(a.store);
  LiveView live(store.bucket(kStatusBucket));
  std::vector<std::string> devices;
  // The list is taken anew on each check until the view has its initial values. It is not
  // refreshed afterwards, so a device that joins the group later is not part of this rollout.
  live.waitFor(
      [&](FleetView const& v) {
        devices = v.group(group);
        return live.initial();
      },
      Clock::now() + a.timeout);
  if (devices.empty())
    throw CommandError(exitcode::failed, "no device reports group " + group);
  // Rounds up: 10 devices in batches of 4 give (10 + 3) / 4 = 3, and the last batch runs from 8 to
  // 10.
  std::size_t const batches = (devices.size() + batch - 1) / batch;
  for (std::size_t b = 0; b < batches; ++b) {
    std::size_t const from = b * batch,
                      to = std::min(devices.size(), from + batch);
    // The whole batch is written before the wait begins, so its devices work in parallel. Each
    // revision is kept because verdict() needs it to tell a fresh report from an old one.
    std::map<std::string, std::uint64_t> revs;
    for (std::size_t i = from; i < to; ++i)
      revs[devices[i]] =
          want(store, Want{devices[i], false, true, file, force});
    std::string failedAt, why;
    bool const ok = live.waitFor(
        [&](FleetView const& v) {
          bool all = true;
          for (auto const& [dev, rev] : revs) {
            auto it = v.devices().find(dev);
            Verdict const x =
                verdict(it == v.devices().end() ? nullptr : &it->second, dev,
                        file, rev);
            // A failure ends the wait early by returning true, the same value as success, so
            // failedAt is what tells the two apart.
            if (!x.failure.empty()) {
              failedAt = dev;
              why = x.failure;
              return true;
            }
            all = all && x.done;
          }
          return all;
        },
        Clock::now() + a.timeout);
    std::string const where = "batch " + std::to_string(b + 1) + "/" +
                              std::to_string(batches) + " (" +
                              joined(devices, from, to) + ")";
    // Checked before `ok`, which is true in this case as well.
    if (!failedAt.empty())
      throw CommandError(exitcode::failed, "rollout of " + file +
                                               " stopped in " + where + " at " +
                                               failedAt + ": " + why);
    if (!ok)
      throw CommandError(exitcode::timeout,
                         "rollout of " + file + " stopped in " + where +
                             ": no outcome within " +
                             std::to_string(a.timeout.count()) + " s");
    // Reached only when every device of the batch is done. The next batch gets a deadline of its
    // own, so the timeout applies per batch and not to the whole rollout.
    std::cout << where << ": installed\n";
    std::cout.flush();
  }
  std::cout << "rollout of " << file << " to group " << group
            << ": installed on " << devices.size() << " devices\n";
  return exitcode::ok;
}

}  // namespace extmgr::fleet
