/*
 * Maps names to entities and keeps each entity's parent in step with the map. entityIs inserts and
 * then sets the parent; entityDel and the destructor clear the parent, but only where it still
 * points to this directory.
 */
#include "Kiv/Dir.h"

#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Kiv {

Dir::Dir(Name name) : Entity(std::move(name)) {}

Dir::~Dir() {
  for (auto& [name, e] : entries_)
    if (e.entity()->parent() == this) e.entity()->parentIs(nullptr);
}

Dir* Dir::root() {
  // Built on the first call and shared by later ones; the language makes this initialization run
  // once even with several threads.
  static Dir* const r = [] {
    auto* d = new Dir(Name());
    d->isNondestructingIs(true);
    return d;
  }();
  return r;
}

Ptr<Entity> Dir::entity(Name const& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.entity();
}

std::vector<Ptr<Entity>> Dir::entities() const {
  std::vector<Ptr<Entity>> all;
  for (auto const& [name, e] : entries_) all.push_back(e.entity());
  return all;
}

Dir::Entry* Dir::entry(Name const& name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void Dir::entityIs(Ptr<Entity> const& e) {
  if (!e) throwRangeException("null entity placed in a directory");
  Name const n = e->name();
  auto it = entries_.find(n);
  if (it != entries_.end()) {
    // Placing the same entity again does nothing, while another entity under a taken name throws.
    // These checks come before any change, so a refused call leaves the map as it was.
    if (it->second.entity() == e) return;
    throwNameInUseException(
        format("directory %s already holds an entity named %s", name().c_str(),
               n.c_str()));
  }
  if (e->parent())
    throwRangeException(format("entity %s already has a parent", n.c_str()));
  entries_.emplace(n, Entry(e));
  e->parentIs(Ptr<Entity>(this));
}

Ptr<Entity> Dir::entityDel(Name const& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  // Taken before the erase, which drops the entry's own hold on the entity that is still used and
  // returned below.
  Ptr<Entity> e = it->second.entity();
  entries_.erase(it);
  if (e->parent() == this) e->parentIs(nullptr);
  return e;
}

}  // namespace Kiv
