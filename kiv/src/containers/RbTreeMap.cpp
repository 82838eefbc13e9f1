#include "Kiv/RbTreeMap.h"

#include "Kiv/Exception.h"

namespace Kiv {

namespace {

using Node = RbTreeMapElementG;

// Red-black algorithms over the links. Every structural change is a
// permutation of the child slots' contents, done with raw pointer moves: each
// element in the tree is held by exactly one slot (a parent's child link or
// the root), so the counts stay right without touching them.
class Tree {
 public:
  Tree(std::ptrdiff_t pos, Ptr<PtrInterface>& root) : pos_(pos), root_(root) {}

  Node* node(PtrInterface const* e) const {
    return e ? RbTreeMapGeneric::link(pos_, e) : nullptr;
  }
  PtrInterface* elem(Node const* n) const {
    return n ? RbTreeMapGeneric::element(pos_, n) : nullptr;
  }
  Node* rootNode() const { return node(root_.ptr()); }
  static constexpr int kLeft = 0;
  static constexpr int kRight = 1;
  Node* child(Node const* n, int d) const {
    return node((d ? n->right : n->left).ptr());
  }
  void setChild(Node* n, int d, Node* c) const {
    (d ? n->right : n->left).kivRawReset(elem(c));
  }
  Node* left(Node const* n) const { return child(n, kLeft); }
  Node* right(Node const* n) const { return child(n, kRight); }

  static bool isRed(Node const* n) { return n && (n->word & Node::kRed); }
  static void setRed(Node* n, bool red) {
    n->word = red ? (n->word | Node::kRed) : (n->word & ~Node::kRed);
  }
  static void setBlack(Node* n) {
    if (n) setRed(n, false);
  }

  // Makes the slot holding `old` (its parent's child link, or the root) hold
  // `nw` instead.
  void replaceChild(Node* parent, Node const* old, Node* nw) const {
    PtrInterface* const o = elem(old);
    PtrInterface* const e = elem(nw);
    if (!parent)
      root_.kivRawReset(e);
    else if (parent->left.ptr() == o)
      parent->left.kivRawReset(e);
    else
      parent->right.kivRawReset(e);
  }
  void transplant(Node* u, Node* v) const {
    replaceChild(u->parent, u, v);
    if (v) v->parent = u->parent;
  }

  // Rotates x down towards side d: its child on the other side takes its
  // place. The fix-ups below are written once for a side d and its mirror.
  void rotate(Node* x, int d) const {
    Node* const y = child(x, !d);
    Node* const b = child(y, d);
    setChild(x, !d, b);
    if (b) b->parent = x;
    y->parent = x->parent;
    replaceChild(x->parent, x, y);
    setChild(y, d, x);
    x->parent = y;
  }

  Node* minimum(Node* n) const {
    while (Node* l = left(n)) n = l;
    return n;
  }

  void insertFixup(Node* z) const {
    while (isRed(z->parent)) {
      Node* p = z->parent;
      Node* const g = p->parent;  // p is red, so not the root
      int const d = p == left(g) ? kLeft : kRight;
      Node* const u = child(g, !d);
      if (isRed(u)) {
        setBlack(p);
        setBlack(u);
        setRed(g, true);
        z = g;
        continue;
      }
      if (z == child(p, !d)) {
        z = p;
        rotate(z, d);
        p = z->parent;
      }
      setBlack(p);
      setRed(g, true);
      rotate(g, !d);
    }
    setBlack(rootNode());
  }

  // x (possibly null) carries an extra black; xp is its parent.
  void deleteFixup(Node* x, Node* xp) const {
    while (x != rootNode() && !isRed(x)) {
      int const d = x == left(xp) ? kLeft : kRight;
      Node* w = child(xp, !d);  // exists: that side has black height >= 1
      if (isRed(w)) {
        setBlack(w);
        setRed(xp, true);
        rotate(xp, d);
        w = child(xp, !d);
      }
      if (!isRed(left(w)) && !isRed(right(w))) {
        setRed(w, true);
        x = xp;
        xp = x->parent;
        continue;
      }
      if (!isRed(child(w, !d))) {
        setBlack(child(w, d));
        setRed(w, true);
        rotate(w, !d);
        w = child(xp, !d);
      }
      setRed(w, isRed(xp));
      setBlack(xp);
      setBlack(child(w, !d));
      rotate(xp, d);
      x = rootNode();
      xp = nullptr;
    }
    setBlack(x);
  }

  void erase(Node* z) const {
    bool removedRed = isRed(z);
    Node* x;
    Node* xp;
    if (!z->left) {
      x = right(z);
      xp = z->parent;
      transplant(z, x);
    } else if (!z->right) {
      x = left(z);
      xp = z->parent;
      transplant(z, x);
    } else {
      // Two children: the successor y leaves its place and takes z's.
      Node* const y = minimum(right(z));
      removedRed = isRed(y);
      x = right(y);
      if (y->parent == z) {
        xp = y;
      } else {
        xp = y->parent;
        transplant(y, x);
        setChild(y, kRight, right(z));
        right(y)->parent = y;
      }
      transplant(z, y);
      setChild(y, kLeft, left(z));
      left(y)->parent = y;
      setRed(y, isRed(z));
    }
    // z's child slots were moved into others; forget them without releasing.
    z->left.kivRawReset();
    z->right.kivRawReset();
    z->parent = nullptr;
    z->word = 0;
    if (!removedRed) deleteFixup(x, xp);
  }

 private:
  std::ptrdiff_t pos_;
  Ptr<PtrInterface>& root_;
};

}  // namespace

RbTreeMapGeneric::~RbTreeMapGeneric() = default;

void RbTreeMapGeneric::memberNewChild(std::ptrdiff_t linkPos,
                                      PtrInterface* parent, PtrInterface* e,
                                      bool isLeft) {
  Tree t(linkPos, root_);
  Node* const z = t.node(e);
  if (z->word & Node::kLinked)
    throwInternalException("element is already in an ordered map");
  Node* const p = t.node(parent);
  Ptr<PtrInterface>& slot = !p ? root_ : isLeft ? p->left : p->right;
  if (slot) throwInternalException("ordered map insertion point is taken");
  e->newRef();
  slot.kivRawReset(e);
  z->parent = p;
  z->word = Node::kLinked | Node::kRed;
  t.insertFixup(z);
  ++count_;
  ++version_;
}

PtrInterface* RbTreeMapGeneric::memberReplace(std::ptrdiff_t linkPos,
                                              PtrInterface* old,
                                              PtrInterface* e) {
  Tree t(linkPos, root_);
  Node* const o = t.node(old);
  Node* const n = t.node(e);
  if (n->word & Node::kLinked)
    throwInternalException("element is already in an ordered map");
  if (!containsG(linkPos, old))
    throwInternalException("replaced element is not in the ordered map");
  e->newRef();
  n->left.kivRawReset(o->left.release());
  n->right.kivRawReset(o->right.release());
  if (Node* l = t.left(n)) l->parent = n;
  if (Node* r = t.right(n)) r->parent = n;
  n->parent = o->parent;
  n->word = o->word;
  // The slot's count on old goes to the caller; e's new count takes its place.
  t.replaceChild(o->parent, o, n);
  o->parent = nullptr;
  o->word = 0;
  ++version_;
  return old;
}

PtrInterface* RbTreeMapGeneric::_memberDelG(std::ptrdiff_t linkPos,
                                            PtrInterface* e) {
  if (!containsG(linkPos, e)) return nullptr;
  Tree(linkPos, root_).erase(link(linkPos, e));
  --count_;
  ++version_;
  return e;
}

void RbTreeMapGeneric::deleteAllG(std::ptrdiff_t linkPos) {
  // Empty the map first so element destructors see a consistent map.
  PtrInterface* cur = root_.release();
  count_ = 0;
  ++version_;
  // Flatten by right rotations and release from the left: no recursion and
  // no extra memory, and every link is cleared, so an element kept alive
  // elsewhere holds nothing of the old tree.
  while (cur) {
    Node* const n = link(linkPos, cur);
    if (PtrInterface* const l = n->left.release()) {
      Node* const ln = link(linkPos, l);
      n->left.kivRawReset(ln->right.release());
      ln->right.kivRawReset(cur);
      cur = l;
      continue;
    }
    PtrInterface* const next = n->right.release();
    n->parent = nullptr;
    n->word = 0;
    cur->deleteRef();
    cur = next;
  }
}

bool RbTreeMapGeneric::containsG(std::ptrdiff_t linkPos,
                                 PtrInterface const* e) const {
  Node const* n = link(linkPos, e);
  if (!(n->word & Node::kLinked)) return false;
  while (n->parent) n = n->parent;
  return element(linkPos, n) == root_.ptr();
}

PtrInterface* RbTreeMapGeneric::successorG(std::ptrdiff_t linkPos,
                                           PtrInterface const* e) {
  Node const* n = link(linkPos, e);
  if (PtrInterface* r = n->right.ptr()) {
    Node const* m = link(linkPos, r);
    while (PtrInterface* l = m->left.ptr()) m = link(linkPos, l);
    return element(linkPos, m);
  }
  Node const* p = n->parent;
  while (p && p->right.ptr() == element(linkPos, n)) {
    n = p;
    p = p->parent;
  }
  return p ? element(linkPos, p) : nullptr;
}

}  // namespace Kiv
