#include "Kiv/List.h"

namespace Kiv {

ListRawGeneric::~ListRawGeneric() {
  beforeChange();
  for (Element* e = head_; e;) {
    Ptr<Element> hold(e);
    Element* next = e->kivNext_;
    e->kivNext_ = nullptr;
    if (e->isWeakReference()) e->kivNotifierForget();
    e = next;
  }
  head_ = tail_ = nullptr;
  ++version_;
  count_ = 0;
}

void ListRawGeneric::pushFront(Element* e) {
  beforeChange();
  if (!head_) tail_ = nullptr;  // a bare member's id goes
  e->kivNext_ = head_;
  head_ = e;
  if (!tail_) tail_ = e;
  changed(+1);
}

void ListRawGeneric::pushBack(Element* e) {
  beforeChange();
  e->kivNext_ = nullptr;
  if (head_)
    tail_->kivNext_ = e;
  else
    head_ = e;
  tail_ = e;
  changed(+1);
}

void ListRawGeneric::insertByPlacement(Element* e) {
  if (e->kivRawStreamAdapter()) return pushFront(e);
  // A notifiee acting for a stream adapter goes first too. Asked through the
  // notifiee's own virtual: the adapters live in a room above this one.
  Ptr<PtrInterface> reactor = e->kivReactor();
  auto const* n = dynamic_cast<PtrInterface::NotifieeConst*>(reactor.ptr());
  if (n && n->isStreamAdapter())
    pushFront(e);
  else
    pushBack(e);
}

bool ListRawGeneric::remove(Element* e) {
  Element* prev = nullptr;
  for (Element* cur = head_; cur; prev = cur, cur = cur->kivNext_) {
    if (cur != e) continue;
    beforeChange();
    (prev ? prev->kivNext_ : head_) = cur->kivNext_;
    if (tail_ == cur) tail_ = prev;
    cur->kivNext_ = nullptr;
    changed(-1);
    return true;
  }
  return false;
}

void ListRawGeneric::Pass::detach() {
  for (Element* e = held_ ? held_->kivNext_ : nullptr; e; e = e->kivNext_)
    // One being destroyed is leaving the list uncalled.
    if (!(e->referenceWord() & PtrInterface::kDestroying))
      rest_.emplace_back(e);
  list_ = nullptr;
}

bool ListRawGeneric::Pass::advanceCopy() {
  held_ = nullptr;
  // A notifiee only the copy still holds was released by its owner during
  // the pass: dropped uncalled.
  while (pos_ < rest_.size() && rest_[pos_]->references() == 1)
    rest_[pos_++] = nullptr;
  if (pos_ == rest_.size()) return false;
  held_ = std::move(rest_[pos_++]);
  return true;
}

constinit thread_local ListRawGeneric::Pass* detail::tlsPasses = nullptr;

void ListRawGeneric::beforeChange() const {
  for (Pass* p = detail::tlsPasses; p; p = p->outer())
    if (p->walks(*this)) p->detach();
}

void ListRawGeneric::notify(AttributeId aid, void (*call)(void*, Element&),
                            void* ctx) const {
  auto f = [call, ctx](Element& n) { call(ctx, n); };
  notifyWith(aid, f);
}

SnapshotIteratorGeneric::SnapshotIteratorGeneric(ListRawGeneric const& list) {
  slots_.reserve(list.count());
  for (Entity::NotifieeConst* e = list.head(); e; e = e->kivNext())
    slots_.emplace_back(e);
}

}  // namespace Kiv
