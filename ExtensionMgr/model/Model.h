// The entities of the Extension model and their notifiee classes.
#pragma once

#include "ExtensionMgr/Export.h"
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/EntityFrame.h"

namespace Extension {

using Kiv::U32;
using Kiv::U64;

// One configured installation: which extension file, at which position,
// whether by force. Lives in Config::installation, keyed by index.
class EXTMGR_EXPORT InstallationConfig
    : public Kiv::EntityFrame<InstallationConfig> {
 public:
  using Attr = schema::attr::InstallationConfig;
  class NotifieeConst;
  class Notifiee;

  InstallationConfig(Kiv::Name name, Kiv::String8 filename, U32 index);
  ~InstallationConfig() override;

  Kiv::String8 filename() const { return filename_; }
  U32 index() const { return index_; }
  bool force() const { return force_; }
  void forceIs(bool v);

  Kiv::String8 attributeString(Kiv::AttributeId id) const override;

 private:
  friend Kiv::EntityFrame<InstallationConfig>;

  Kiv::String8 filename_;
  U32 index_;
  bool force_ = false;
  mutable Kiv::ListRaw<NotifieeConst> kivNotifiees_;
};

class EXTMGR_EXPORT InstallationConfig::NotifieeConst
    : public Kiv::TypedNotifieeConst<InstallationConfig> {
 public:
  virtual void onIsNondestructing() {}
  virtual void onForce() {}
};

class EXTMGR_EXPORT InstallationConfig::Notifiee
    : public Kiv::TypedNotifiee<InstallationConfig::NotifieeConst,
                                InstallationConfig> {};

}  // namespace Extension
