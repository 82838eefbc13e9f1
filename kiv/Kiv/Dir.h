// Directories: named entities that hold other entities by name. The root
// directory is where entity references start (Kiv/Reference.h).
#pragma once

#include <map>
#include <vector>

#include "Kiv/Entity.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"

namespace Kiv {

class KIV_EXPORT Dir : public Entity {
 public:
  // States of an entry, for roots that a connection's peer declares: the
  // peer has declared it, then has finished sending it.
  enum State : U32 {
    stateNone = 0,
    stateDeclared = 1,
    stateSynced = 3,
  };
  class Entry {
   public:
    explicit Entry(Ptr<Entity> e) : entity_(std::move(e)) {}
    Ptr<Entity> const& entity() const { return entity_; }
    State state() const { return state_; }
    void stateIs(State s) { state_ = s; }

   private:
    Ptr<Entity> entity_;
    State state_ = stateNone;
  };

  explicit Dir(Name name);
  // Releases the entries; those still parented here lose their parent.
  ~Dir() override;

  // The process-wide root directory, named "". Never destroyed: hosts take
  // out what they put in.
  static Dir* root();

  Ptr<Entity> entity(Name const& name) const;
  // The entry of `name`; null when there is none.
  Entry* entry(Name const& name);
  U32 entityCount() const { return static_cast<U32>(entries_.size()); }
  // Holds `e` under its name and becomes its parent. The same entity again
  // is a no-op; another entity of that name raises NameInUseException, and
  // an entity that already has a parent RangeException.
  void entityIs(Ptr<Entity> const& e);
  // The entities held, in name order.
  std::vector<Ptr<Entity>> entities() const;
  // Takes the entry out and clears its parent; null when there is none.
  Ptr<Entity> entityDel(Name const& name);

 private:
  std::map<Name, Entry> entries_;
};

}  // namespace Kiv
