/*
 * Defers change notifications: changes are collected per notifiee and delivered later, one
 * notifiee at a time, from a queue. kivOnAttribute notes the change in the notifiee's framework
 * word and enqueues it; runOne takes the front of the queue and deliver calls handleNotification,
 * which turns the word back into one callback. A thread-local chain of ActivitySm objects records
 * which notifiees are being delivered to, so a notifiee's own changes during its delivery are not
 * deferred.
 */
#include "Kiv/Activity.h"

#include <algorithm>

#include "Kiv/Exception.h"

namespace Kiv {

namespace {
thread_local ActivitySm* tInnermost = nullptr;
}  // namespace

// ---- ActivitySm

ActivitySm::ActivitySm(Activity* activity, PtrInterface::NotifieeConst* n)
    : activity_(activity), notifiee_(n), outer_(tInnermost) {
  // The destructor puts outer_ back, so these objects must end in reverse order of construction
  // and on the thread that made them.
  tInnermost = this;
}

ActivitySm::~ActivitySm() { tInnermost = outer_; }

ActivitySm* ActivitySm::of(PtrInterface::NotifieeConst const* n) {
  for (ActivitySm* s = tInnermost; s; s = s->outer_)
    if (s->notifiee_ == n) return s;
  return nullptr;
}

// ---- Activity

Activity::~Activity() {
  // A notifiee that outlives the queue with kQueued still set would be turned away by notifieeEnq
  // from then on.
  for (auto& n : queue_) n->flags_.set(Notifiee::Kiv_BitSet::kQueued, false);
}

Activity* Activity::current() {
  thread_local Activity activity;
  return &activity;
}

void Activity::notifieeEnq(Notifiee& n) {
  if (n.flags_.test(Notifiee::Kiv_BitSet::kQueued)) return;
  n.flags_.set(Notifiee::Kiv_BitSet::kQueued, true);
  queue_.emplace_back(&n);
}

void Activity::resyncEnq(Notifiee& n) {
  n.kivFwkWordIs(Notifiee::kivAllAttributes);
  notifieeEnq(n);
}

U32 Activity::run() {
  U32 n = 0;
  while (runOne()) ++n;
  return n;
}

bool Activity::runOne() {
  if (queue_.empty()) return false;
  // The local pointer takes over the queue's count, so the notifiee survives pop_front and its own
  // callback. kQueued is cleared before delivery, so the callback can queue it again.
  Ptr<Notifiee> n = std::move(queue_.front());
  queue_.pop_front();
  n->flags_.set(Notifiee::Kiv_BitSet::kQueued, false);
  deliver(*n);
  return true;
}

void Activity::deliverNow(Notifiee& n) {
  // The queue entry may hold the last count, and erasing it must not destroy n before delivery.
  Ptr<Notifiee> hold(&n);
  if (n.flags_.test(Notifiee::Kiv_BitSet::kQueued)) {
    auto it = std::find(queue_.begin(), queue_.end(), hold);
    if (it != queue_.end()) queue_.erase(it);
    n.flags_.set(Notifiee::Kiv_BitSet::kQueued, false);
  }
  deliver(n);
}

void Activity::deliver(Notifiee& n) {
  // An inactive notifiee is skipped with its framework word untouched.
  if (!n.hasNotificationActive()) return;
  Ptr<Notifiee> hold(&n);
  ActivitySm sm(this, &n);
  ActivityConfig cfg(this);
  try {
    Expect scope(Exception::kNone);
    n.handleNotification(&cfg);
  } catch (...) {
    n.onNotificationException();
  }
}

// ---- The deferral side of PtrInterface::NotifieeConst

bool PtrInterface::NotifieeConst::kivOnAttribute(AttributeId id,
                                                 unsigned char* count) {
  if (!deferredDelivery() || ActivitySm::of(this)) return false;
  Activity* activity = activityPtr();
  if (!activity) return false;
  if (count && *count < 255) ++*count;
  AttributeId const w = kivFwkWord();
  // Changes merge into one word: a first id 5 is stored, another 5 leaves it, and a 7 turns it
  // into kivSeveralAttributes. kivAllAttributes is left as it is.
  if (w == 0 || w == id)
    kivFwkWordIs(id);
  else if (w != kivAllAttributes)
    kivFwkWordIs(kivSeveralAttributes);
  activity->notifieeEnq(*this);
  return true;
}

void PtrInterface::NotifieeConst::handleNotification(ActivityConfig*) {
  // Cleared before the callback, so that a resync requested inside it is not wiped afterwards.
  AttributeId const p = kivFwkWord();
  kivFwkWordIs(0);
  if (p == kivSeveralAttributes || p == kivAllAttributes)
    onNotification();
  else if (p != 0)
    onAttribute(p);
}

void PtrInterface::NotifieeConst::onAttribute(AttributeId) {}
void PtrInterface::NotifieeConst::onNotification() {}

Activity* PtrInterface::NotifieeConst::activityPtr() const {
  return Activity::current();
}

ActivitySm* PtrInterface::NotifieeConst::actsm() {
  // Outside a delivery, pending changes are delivered on the spot and the result is still null, as
  // that delivery has ended by then.
  if (ActivitySm* s = ActivitySm::of(this)) return s;
  if (kivFwkWord() != 0)
    if (Activity* activity = activityPtr()) activity->deliverNow(*this);
  return nullptr;
}

void PtrInterface::NotifieeConst::redispatch(ActivitySm* act) {
  if (act) act->callbacksInc();
}

}  // namespace Kiv
