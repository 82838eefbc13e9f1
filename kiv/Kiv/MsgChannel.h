// Auditing what a connection deserializes.
//
// A host that must know which peer changed what attaches a Constrainer to a
// connection (Demuxer::constrainerIs). Every stream adapter of that
// connection then holds the constrainer's entry as its message channel, and
// the input side reports through it: each applied value, member or
// reference (mode 1), each sync-mode report (mode 3), and each member the
// peer instantiates, with the entity id the peer gave it and its parent.
// The constrainer observes; it does not veto (access is the read-only-peer
// flag's job).
#pragma once

#include "Kiv/Export.h"
#include "Kiv/NboAttrLog.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

class Entity;
namespace NboAttrLog {
class Demuxer;
}

namespace MsgChannel {

enum Mode : U32 {
  modeNone = 0,
  // The peer changed a value, a member or a reference.
  modeChanged = 1,
  // The peer reported the entity's sync mode.
  modeSynced = 3,
};

class KIV_EXPORT Constrainer : public PtrInterface {
 public:
  // What each adapter of the connection holds as its message channel.
  class KIV_EXPORT KivEntry : public PtrInterface {
   public:
    KivEntry(Constrainer* c, NboAttrLog::Demuxer* connection)
        : constrainer_(c), connection_(connection) {}
    // Reports mode m for the message being applied (NboAttrLog::peerChange).
    void modeIs(Mode m);
    Constrainer* constrainer() const { return constrainer_.ptr(); }
    NboAttrLog::Demuxer* connection() const { return connection_; }

   private:
    friend class NboAttrLog::Demuxer;
    Ptr<Constrainer> constrainer_;
    NboAttrLog::Demuxer* connection_;  // cleared when the connection ends
  };

  // The peer's message about `entity`, attribute `attr`, was applied.
  virtual void onMode(NboAttrLog::Demuxer& connection, EntityId entity,
                      AttributeId attr, Mode m);
  // The peer is instantiating a member with entity id `id` under `parent`.
  virtual void onDeserializing(NboAttrLog::Demuxer& connection, EntityId id,
                               Entity* parent);

  // The member being instantiated now, while a DeserializingEidAnchor is in
  // place; null id otherwise.
  EntityId deserializingEid() const { return eid_; }
  Entity* deserializingParent() const { return parent_; }

 private:
  friend class DeserializingEidAnchor;
  EntityId eid_;
  Entity* parent_ = nullptr;
};

// Reports, for its lifetime, that the member with the peer's id `id` is
// being instantiated under `parent`, to the constrainer of the connection
// whose message is being applied; restores the previous values after.
class KIV_EXPORT DeserializingEidAnchor {
 public:
  DeserializingEidAnchor(EntityId id, Entity* parent);
  ~DeserializingEidAnchor();
  DeserializingEidAnchor(DeserializingEidAnchor const&) = delete;
  DeserializingEidAnchor& operator=(DeserializingEidAnchor const&) = delete;

 private:
  Ptr<Constrainer> c_;
  EntityId savedEid_;
  Entity* savedParent_ = nullptr;
};

}  // namespace MsgChannel
}  // namespace Kiv
