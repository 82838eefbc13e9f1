// isApplyingPeerChange has one owner: this file. The flag is up while a
// change the peer sent is applied, so the output handler that change
// reaches writes nothing back. That handler spends it (what observers do
// next is this end's own change); the scope that raised it puts back what
// was there on every way out. Private to attrlog/.
#pragma once

#include "Kiv/Exception.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/StreamAdapter.h"

namespace Extension::attrlog {

class PeerChange {
 public:
  // A change the peer sent, from its message's entry: a second one on the
  // same adapter while the first is applied is refused.
  struct Entry {};

  // Raises the flag of sa (none for null) until the scope ends.
  explicit PeerChange(Kiv::StreamAdapter* sa)
      : sa_(sa), restore_(Restore{sa, isOn(sa)}) {
    raise(sa_);
  }
  PeerChange(Kiv::StreamAdapter& sa, Entry)
      : sa_(&sa), restore_(Restore{&sa, refuseNested(sa)}) {
    raise(sa_);
  }

  // The next change is the peer's too: the last one's handler spent it.
  void again() { raise(sa_); }

  static bool isOn(Kiv::StreamAdapter const* sa) {
    return sa && sa->hasFlag(Kiv::SaFlag::isApplyingPeerChange);
  }
  // An output handler's end, and the end of the change an applied sync
  // mode completes.
  static void spend(Kiv::StreamAdapter& sa) {
    sa.flagIs(Kiv::SaFlag::isApplyingPeerChange, false);
  }
  // Spends the flag when the handler's scope ends, however it ends.
  [[nodiscard]] static auto spentOnExit(Kiv::StreamAdapter& sa) {
    return Kiv::ScopeExit([&sa] { spend(sa); });
  }

 private:
  struct Restore {
    Kiv::StreamAdapter* sa;
    bool was;
    void operator()() const {
      if (sa) sa->flagIs(Kiv::SaFlag::isApplyingPeerChange, was);
    }
  };

  static void raise(Kiv::StreamAdapter* sa) {
    if (sa) sa->flagIs(Kiv::SaFlag::isApplyingPeerChange, true);
  }
  static bool refuseNested(Kiv::StreamAdapter const& sa) {
    if (isOn(&sa))
      Kiv::throwInternalException(
          Kiv::String8("entity reactor is already active"));
    return false;
  }

  Kiv::StreamAdapter* sa_;
  Kiv::ScopeExit<Restore> restore_;
};

}  // namespace Extension::attrlog
