// Deferred delivery of notifications: the activity queue that a host runs.
//
// A notifiee that defers (PtrInterface::NotifieeConst::deferredDeliveryIs)
// does not act on a change when it is told of it: kivOnAttribute records
// the attribute in the notifiee's framework word and queues the notifiee on
// its activity, once however many changes follow. Nothing runs an activity
// but the host: run() calls handleNotification on each queued notifiee,
// which delivers what the word says. While that delivery is in progress
// (an ActivitySm on this thread), kivOnAttribute lets every callback of the
// notifiee through, so the delivery itself and any change a callback makes
// reach it at once.
//
// A queued notifiee is held counted by its activity until it is delivered
// to. A notifiee suspended (hasNotificationActiveIs(false)) when its turn
// comes is dropped from the queue uncalled; its word stays, and what it
// holds is delivered with the next notification it defers.
#pragma once

#include <deque>

#include "Kiv/Entity.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

// What handleNotification is called under: the activity that delivers.
class KIV_EXPORT ActivityConfig {
 public:
  explicit ActivityConfig(Activity* activity) : activity_(activity) {}
  Activity* activity() const { return activity_; }

 private:
  Activity* activity_;
};

// One delivery to one notifiee, in progress on this thread for the
// lifetime of the object. Deliveries nest: a callback may run an activity.
class KIV_EXPORT ActivitySm {
 public:
  ActivitySm(Activity* activity, PtrInterface::NotifieeConst* notifiee);
  ~ActivitySm();
  ActivitySm(ActivitySm const&) = delete;
  ActivitySm& operator=(ActivitySm const&) = delete;

  Activity* activity() const { return activity_; }
  PtrInterface::NotifieeConst* notifiee() const { return notifiee_; }
  // Callbacks announced through redispatch in this delivery.
  U32 callbacks() const { return callbacks_; }
  void callbacksInc() { ++callbacks_; }

  // The innermost delivery to `n` on this thread, or null.
  static ActivitySm* of(PtrInterface::NotifieeConst const* n);

 private:
  Activity* activity_;
  PtrInterface::NotifieeConst* notifiee_;
  ActivitySm* outer_;
  U32 callbacks_ = 0;
};

// A queue of notifiees with deferred notifications, delivered in the order
// they were first queued.
class KIV_EXPORT Activity {
 public:
  using Notifiee = PtrInterface::NotifieeConst;

  Activity() = default;
  Activity(Activity const&) = delete;
  Activity& operator=(Activity const&) = delete;
  // Releases the queued notifiees undelivered.
  ~Activity();

  // The activity of the calling thread, made on first use and destroyed
  // when the thread ends.
  static Activity* current();

  U32 queueCount() const { return static_cast<U32>(queue_.size()); }
  // Queues n unless it is queued already.
  void notifieeEnq(Notifiee& n);
  // Queues n for a delivery of everything: its word becomes -2, whatever
  // it held.
  void resyncEnq(Notifiee& n);
  // Delivers to the queued notifiees until none is left, including those
  // queued meanwhile; returns the number of notifiees taken off the queue.
  U32 run();
  // Delivers to the first queued notifiee; false when none is queued.
  bool runOne();
  // Takes n off the queue, if it is there, and delivers to it now.
  void deliverNow(Notifiee& n);

 private:
  // One delivery, inside an Expect boundary: an exception escaping
  // handleNotification goes to the notifiee's onNotificationException().
  void deliver(Notifiee& n);

  std::deque<Ptr<Notifiee>> queue_;
};

}  // namespace Kiv
