/*
 * Writes an entity as indented text, sorting collection members by key so that iteration order
 * does not show. canonicalDump wraps the root in a const generic interface and prints a heading;
 * dump then writes the attributes in the order of the type object, handing collections to
 * collection, which calls dump again for members it owns.
 */
#include "Kiv/Dump.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "Kiv/Digest.h"
#include "Kiv/Entity.h"
#include "Kiv/Exception.h"
#include "Kiv/GenericIf.h"
#include "Kiv/KivType.h"

namespace Kiv {
namespace {

using Op = GenericIf::AttributeOp;

// Two spaces per level, so depth 2 indents by four.
void line(std::string& out, int depth, std::string const& text) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
  out += text;
  out += '\n';
}

void dump(std::string& out, GenericIf const& g, int depth,
          DumpOptions const& o);

void collection(std::string& out, GenericIf const& g, KivAttr const& a,
                int depth, DumpOptions const& o) {
  // Members that their collection creates list their creating arguments.
  bool const owning = !a.elementArgNameQ().empty();
  std::vector<std::pair<std::string, Ptr<GenericIf const>>> members;
  for (auto it = g.attributeIteratorConst(a.id()); it; ++it)
    members.emplace_back(it.key()->strRep().stdString(), it.obj());
  // Keys compare as text, so "10" comes before "2". Members with equal keys have no fixed order,
  // as std::sort is not stable.
  std::sort(members.begin(), members.end(),
            [](auto const& x, auto const& y) { return x.first < y.first; });
  line(out, depth,
       a.name().stdString() + ": " + std::to_string(members.size()) +
           " members");
  for (auto const& [key, member] : members) {
    line(out, depth + 1, "[" + key + "]");
    // Members that are merely referenced show their key alone; following them could print an
    // entity repeatedly or recurse without end through a cycle.
    if (owning && member) dump(out, *member, depth + 2, o);
  }
}

void dump(std::string& out, GenericIf const& g, int depth,
          DumpOptions const& o) {
  KivType const* t = g.type();
  for (U32 i = 0; i < t->attributeQCount(); ++i) {
    KivAttr const& a = *t->attributeQ(i);
    if (a.isCollection()) {
      collection(out, g, a, depth, o);
      continue;
    }
    Ptr<GenericIf> v;
    try {
      // The cast is needed because attributeOp is not const; the operation itself is a read.
      v = const_cast<GenericIf&>(g).attributeOp(Op(a.id(), Op::kRead), nullptr,
                                                nullptr);
    } catch (Exception const&) {
      continue;  // framework bookkeeping that is not readable this way
    }
    line(out, depth,
         a.name().stdString() + ": " + (v ? v->strRep().stdString() : "null"));
  }
  if (!o.digests) return;
  auto const* gp = dynamic_cast<GenericIfPtrInterface const*>(&g);
  auto const* e = gp ? dynamic_cast<Entity const*>(gp->obj()) : nullptr;
  // Nothing is printed for an object that is not an Entity or has no digest node.
  if (Digest::Node const* n = e ? Digest::nodeOf(*e) : nullptr) {
    // Sixteen hex digits and the terminator. Zero padding keeps the width fixed, so 0xab prints as
    // fourteen zeros and "ab".
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(n->digest()));
    line(out, depth, std::string("digest: ") + hex);
  }
}

}  // namespace

std::string canonicalDump(Entity const& root) {
  return canonicalDump(root, DumpOptions{});
}

std::string canonicalDump(Entity const& root, DumpOptions const& options) {
  Ptr<GenericIf> g =
      KivType::genericIf(const_cast<Entity*>(&root), /*isConst=*/true);
  std::string out;
  if (!g) return out;
  line(out, 0,
       g->type()->qualifiedName().stdString() + " " + root.name().stdString());
  dump(out, *g, 1, options);
  return out;
}

}  // namespace Kiv
