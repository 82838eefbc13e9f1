// The notifiee list of an entity, its snapshot, and the notification pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "Kiv/Entity.h"
#include "Kiv/Exception.h"
#include "Kiv/Export.h"

namespace Kiv {

class BaseCollection {
 public:
  U32 version() const { return version_; }
  U32 count() const { return count_; }

 protected:
  BaseCollection() = default;
  ~BaseCollection() = default;
  void changed(int delta) {
    ++version_;
    count_ += static_cast<U32>(delta);
  }
  U32 version_ = 0;
  U32 count_ = 0;
};

class BaseRefCollection : public BaseCollection {};

// Singly linked, uncounted list of entity notifiees: being on the list keeps
// nobody alive. Every insertion and removal bumps the version.
class KIV_EXPORT ListRawGeneric : public BaseRefCollection {
 public:
  using Element = Entity::NotifieeConst;

  ListRawGeneric() = default;
  ListRawGeneric(ListRawGeneric const&) = delete;
  ListRawGeneric& operator=(ListRawGeneric const&) = delete;
  // Unlinks every element without calling it. Weak elements hold no count on
  // the notifier that is going away, so their notifier pointer is forgotten:
  // left set, it would dangle.
  ~ListRawGeneric();

  Element* head() const { return head_; }
  Element* tail() const { return head_ ? tail_ : nullptr; }

  // A member held by a connection without adapter keeps the id it has
  // there in its empty list's tail word: an entity id is odd, a notifiee's
  // address is not, and an empty list has no other use for the word. The
  // first insertion overwrites it, so whoever attaches reads it first.
  U64 bareId() const {
    return head_ ? 0
                 : static_cast<U64>(reinterpret_cast<std::uintptr_t>(tail_));
  }
  // False, and nothing kept, when the list is not empty or id is not odd.
  bool bareIdIs(U64 id) {
    if (head_ || (id && !(id & 1))) return false;
    // Copied bit for bit: no pointer is made from the number, and the word
    // is not followed while the list is empty.
    static_assert(sizeof(std::uintptr_t) == sizeof(U64));
    std::memcpy(&tail_, &id, sizeof id);
    return true;
  }

  void pushFront(Element* e);
  void pushBack(Element* e);
  // Stream adapters go to the front, everything else to the back.
  void insertByPlacement(Element* e);
  // False when e was not on the list.
  bool remove(Element* e);

  // The notification pass: `call(ctx, notifiee)` for every notifiee on
  // the list when the pass starts, once each, in list order. Notifiees
  // that attach during the pass wait for the next one; one that leaves the
  // list but is still held is called; one released during the pass is
  // destroyed uncalled. What a callback throws goes to that notifiee's
  // onNotificationException(aid) alone; what that throws ends the pass.
  //
  // The pass walks the list itself and holds a count on the notifiee it is
  // calling only. The first change of the list during a pass (an insertion,
  // a removal, the list's end) first copies what the pass still has to
  // call, counted, so a pass allocates only when its list changes under it.
  void notify(AttributeId aid, void (*call)(void* ctx, Element& n),
              void* ctx) const;
  template <class F>
  void notifyWith(AttributeId aid, F& f) const;

  // One running pass. Until its list changes it follows the links from the
  // notifiee it holds; from then on it walks its own counted copy of the
  // rest.
  //
  // The running passes of a thread form a stack, innermost first, kept by
  // the thread rather than by each list: a list that no pass walks, which
  // is almost every list, pays nothing for them.
  class KIV_EXPORT Pass {
   public:
    // Inline: a pass starts at every change that has a listener.
    explicit Pass(ListRawGeneric const& list);
    ~Pass();
    Pass(Pass const&) = delete;
    Pass& operator=(Pass const&) = delete;

    Element* held() const { return held_.ptr(); }
    // Moves to the next notifiee to call; false at the end.
    // Always inline: the walk is the hot loop of every change with a
    // listener, and out of line it costs a call and a release per notifiee.
    [[gnu::always_inline]] bool advance() {
      if (!list_) return advanceCopy();
      // The list is as it was: the held notifiee is on it, its link valid.
      // The next one is held before the current one goes, whose release
      // may change the list.
      Ptr<Element> done = std::exchange(held_, Ptr<Element>(held_->kivNext()));
      return held_ != nullptr;
    }
    // Takes the rest of the walk off the list, counted.
    void detach();
    Pass* outer() const { return outer_; }
    // Whether it still follows the links of `list`.
    bool walks(ListRawGeneric const& list) const { return list_ == &list; }

   private:
    bool advanceCopy();

    ListRawGeneric const* list_;
    Pass* outer_;
    Ptr<Element> held_;
    std::vector<Ptr<Element>> rest_;
    std::size_t pos_ = 0;
  };

 protected:
  bool hasOneListener() const { return head_ && head_ == tail_; }
  template <class F>
  void notifyOne(AttributeId aid, F& f) const;
  template <class F>
  void notifyAll(AttributeId aid, F& f) const;

 private:
  // Copies the rest of every running pass before the list changes.
  void beforeChange() const;

  Element* head_ = nullptr;
  Element* tail_ = nullptr;
};

namespace detail {
// The innermost running pass of this thread. Passes live on the stack, so
// they end in the reverse order of their start. Initial-exec: the library
// is loaded with the program, so this is one load from the thread pointer;
// constinit, so no test for an init function comes first.
KIV_EXPORT extern thread_local constinit ListRawGeneric::Pass* tlsPasses
    __attribute__((tls_model("initial-exec")));
}  // namespace detail

inline ListRawGeneric::Pass::Pass(ListRawGeneric const& list)
    : list_(&list), outer_(detail::tlsPasses), held_(list.head_) {
  detail::tlsPasses = this;
}
inline ListRawGeneric::Pass::~Pass() { detail::tlsPasses = outer_; }

template <class T>
class ListRaw : public ListRawGeneric {
 public:
  T* head() const { return static_cast<T*>(ListRawGeneric::head()); }

  // The notification pass over this list with a callable taking T&.
  template <class F>
  [[gnu::always_inline]] void notify(AttributeId aid, F&& f) const {
    if (hasOneListener()) {
      auto typed = [&f](Element& n) { f(static_cast<T&>(n)); };
      notifyOne(aid, typed);
      return;
    }
    // The walk gets a copy: f itself then never leaves this frame, and
    // what it calls stays known to the one-listener step above.
    std::decay_t<F> g = f;
    auto typed = [&g](Element& n) { g(static_cast<T&>(n)); };
    notifyAll(aid, typed);
  }
  // The pass of a stored attribute's change (attrIs), for a stateless f: a
  // lone listener that guards itself gets a plain virtual call, in tail
  // position, so the mutator needs no stack frame; anything else goes out
  // of line.
  template <class F>
  [[gnu::always_inline]] void notifyStored(AttributeId aid, F f) const {
    T* const h = head();
    if (hasOneListener() && h->kivGuardsItself()) [[likely]]
      return f(*h);
    notifyUnguarded(aid, f);
  }

 private:
  template <class F>
  [[gnu::noinline]] void notifyUnguarded(AttributeId aid, F f) const {
    notify(aid, f);
  }
};

// Inline to its one-listener step, so that a mutator's callback is a known
// virtual call there; the walk of several stays out of line.
template <class F>
[[gnu::always_inline]] inline void ListRawGeneric::notifyWith(AttributeId aid,
                                                              F& f) const {
  if (hasOneListener())
    notifyOne(aid, f);
  else
    notifyAll(aid, f);
}

// One listener, as a replicated member has (its adapter's notifiee): held
// and called without a pass. A pass only guards the notifiees after the one
// it calls, and here there are none.
template <class F>
[[gnu::always_inline]] inline void ListRawGeneric::notifyOne(AttributeId aid,
                                                             F& f) const {
  Ptr<Element> const held(head_);
  try {
    Expect scope(Exception::kNone);
    f(*held);
  } catch (...) {
    held->onNotificationException(aid);
  }
}

template <class F>
[[gnu::noinline]] void ListRawGeneric::notifyAll(AttributeId aid, F& f) const {
  Pass pass(*this);
  if (!pass.held()) return;
  // One try block and one boundary for the whole pass: a callback that
  // throws is reported, and the walk goes on after it.
  for (;;) {
    try {
      Expect scope(Exception::kNone);
      do f(*pass.held());
      while (pass.advance());
      return;
    } catch (...) {
      pass.held()->onNotificationException(aid);
    }
    if (!pass.advance()) return;
  }
}

// Counted copy of a list, taken once so that callbacks may edit the list.
class KIV_EXPORT SnapshotIteratorGeneric {
 public:
  explicit SnapshotIteratorGeneric(ListRawGeneric const& list);

  bool atEnd() const { return pos_ >= slots_.size(); }
  Entity::NotifieeConst* current() const { return slots_[pos_].ptr(); }
  // Releases the current slot and moves on.
  void releaseAndAdvance() { slots_[pos_++] = nullptr; }
  std::size_t size() const { return slots_.size(); }
  std::size_t capacity() const { return slots_.capacity(); }

 private:
  std::vector<Ptr<Entity::NotifieeConst>> slots_;
  std::size_t pos_ = 0;
};

template <class T>
class SnapshotIterator : public SnapshotIteratorGeneric {
 public:
  using SnapshotIteratorGeneric::SnapshotIteratorGeneric;
  T* current() const {
    return static_cast<T*>(SnapshotIteratorGeneric::current());
  }
};

// The mutator helper every stored scalar uses: an equal value does nothing;
// otherwise store it and, if anyone listens, run one pass with callback Cb.
// Cb is a template argument, so the pass makes a plain virtual call per
// notifiee rather than decoding a member pointer.
template <auto Cb, class N, class T, class V>
inline void attrIs(T& field, V const& v, ListRaw<N> const& list,
                   AttributeId aid) {
  // The list may lie on another line of the entity than the field.
  __builtin_prefetch(&list);
  if (field == v) return;
  field = v;
  if (list.count() == 0) return;
  list.notifyStored(aid, [](N& n) { (n.*Cb)(); });
}

}  // namespace Kiv
