/*
 * Turns the status bucket's entries into one view per device and lets a thread wait on the result.
 * A watcher's handler passes entries to FleetView::take under the shared mutex, then raises the
 * event count and wakes waitFor, which calls restart when no event comes for a while. The shared
 * state outlives the LiveView for as long as a handler holds it.
 */
#include "fleet/View.h"

#include <chrono>
#include <cstdio>

#include "fleet/Keys.h"

namespace extmgr::fleet {

using nlohmann::json;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json DeviceView::statusJson() const {
  json infoList = json::array();
  for (auto const& [k, v] : infos) infoList.push_back(v);
  auto field = [&](char const* f) {
    return init.is_object() && init.contains(f) ? init[f] : json("");
  };
  return {{"name", "status"},
          {"initializationStatus", field("initializationStatus")},
          {"initializationStatusDetail", field("initializationStatusDetail")},
          {"info", std::move(infoList)}};
}

bool DeviceView::stale(std::int64_t now) const {
  if (!heartbeat.is_object()) return true;
  std::int64_t interval = 10000;
  // An interval that is missing or not positive counts as 10 s, and one longer than a day as a
  // day, which keeps the product below within 64 bits. With 10000 ms the limit is 30000000000 ns,
  // and exactly that age is not yet stale.
  if (auto it = heartbeat.find("intervalMs"); it != heartbeat.end() &&
                                              it->is_number_integer() &&
                                              it->get<std::int64_t>() > 0)
    interval = std::min<std::int64_t>(it->get<std::int64_t>(), 86400000);
  return now - heartbeatAt > 3 * interval * 1000000;
}

json const* DeviceView::latest(std::string const& file) const {
  json const* best = nullptr;
  // Generations sort upwards within a file, so the last match is the newest. The pointer leads
  // into infos and lasts while that element does.
  for (auto it = infos.lower_bound({file, 0});
       it != infos.end() && it->first.first == file; ++it)
    best = &it->second;
  return best;
}

bool FleetView::take(Entry const& e) {
  auto const k = parseStatusKey(e.key);
  if (!k) return false;
  json v;
  if (!e.deleted) {
    v = json::parse(e.value, nullptr, false);
    if (v.is_discarded()) v = nullptr;
  }
  // Creates the device's view if there is none, even for a deletion.
  DeviceView& d = devices_[k->device];
  if (!e.deleted && v.is_null()) ++d.malformed;
  if (k->what == "info") {
    if (e.deleted)
      d.infos.erase({k->file, k->generation});
    else
      d.infos[{k->file, k->generation}] = std::move(v);
  } else if (k->what == "init") {
    d.init = std::move(v);
  } else if (k->what == "heartbeat") {
    d.heartbeat = std::move(v);
    d.heartbeatAt = e.created;
  } else if (k->what == "config") {
    d.config = std::move(v);
  } else if (k->what == "applied") {
    d.applied = std::move(v);
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> FleetView::group(std::string const& g) const {
  std::vector<std::string> out;
  for (auto const& [name, d] : devices_) {
    if (!d.heartbeat.is_object()) continue;
    auto it = d.heartbeat.find("groups");
    if (it == d.heartbeat.end() || !it->is_array()) continue;
    for (auto const& x : *it)
      if (x.is_string() && x.get<std::string>() == g) {
        out.push_back(name);
        break;
      }
  }
  return out;
}

LiveView::LiveView(Bucket& b, std::string filter)
    : bucket_(b), filter_(std::move(filter)) {
  watcher_ = std::make_unique<Watcher>(bucket_, filter_, handler());
}

LiveView::~LiveView() { bucket_.retire(std::move(watcher_)); }

Watcher::Handler LiveView::handler() {
  // Once a watcher runs, call this with the mutex held. Raising the generation cuts off the
  // earlier handlers.
  unsigned const generation = ++s_->generation;
  return [s = s_, generation](std::optional<Entry> e) {
    std::lock_guard<std::mutex> g(s->m);
    if (generation != s->generation) return;  // replaced
    if (e)
      s->view.take(*e);
    else
      s->initial = true;
    // Counts entries that take refused too, since a delivery shows that the watch is alive.
    ++s->events;
    s->cv.notify_all();
  };
}

void LiveView::restart() {
  Watcher::Handler h;
  {
    // Not recursive, so waitFor unlocks before it calls restart.
    std::lock_guard<std::mutex> g(s_->m);
    h = handler();
  }
  bucket_.retire(std::move(watcher_));
  watcher_ = std::make_unique<Watcher>(
      bucket_, filter_, std::move(h), [](StoreError const& e) {
        std::fprintf(stderr, "extmgr: fleet: %s; watching again\n", e.what());
      });
}

}  // namespace extmgr::fleet
