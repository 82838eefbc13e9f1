// Runs a callable when the scope ends, however it ends: the one way this
// tree restores a flag, a counter or a saved value around code that may
// throw.
//
//   bool const saved = busy_;
//   busy_ = true;
//   ScopeExit restore([&] { busy_ = saved; });
#pragma once

#include <type_traits>
#include <utility>

namespace Kiv {

// The action runs from a destructor, often during unwinding: one that
// throws ends the process.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(f)) {}
  ScopeExit(ScopeExit const&) = delete;
  ScopeExit& operator=(ScopeExit const&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // For the path that must keep what the scope did (a commit).
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace Kiv
