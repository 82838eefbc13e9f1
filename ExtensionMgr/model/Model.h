// The entities of the Extension model and their notifiee classes.
#pragma once

#include <concepts>
#include <iosfwd>
#include <string_view>

#include "ExtensionMgr/Export.h"
#include "ExtensionMgr/schema/Schema.h"
#include "Kiv/EntityFrame.h"
#include "Kiv/HashMap.h"
#include "Kiv/RbTreeMap.h"

namespace Extension {

using Kiv::U32;
using Kiv::U64;

// The framework-facing members every entity class declares alike: attribute
// names, the generic interface, the type object and the stream adapters.
#define EXTMGR_ENTITY_FRAMEWORK_MEMBERS                                      \
  Kiv::String8 attributeString(Kiv::AttributeId id) const override;          \
  class GenericIf_;                                                          \
  class _Type;                                                               \
  static Kiv::KivType* _fwkType();                                           \
  Kiv::KivType* fwkType() const override;                                    \
  class KivNboAttrLogSa;                                                     \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> kivNboAttrLogSa(                    \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) const override;       \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> kivNboAttrLogSa(                    \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) override;             \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> kivNboAttrLogSaForMsgChannel(       \
      Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> const& other) const override;   \
  Kiv::ValidPtr<Kiv::Entity::KivNboAttrLogSa> kivNboAttrLogSaIs(             \
      Kiv::PtrInterface::NotifieeConst::Kiv_BitSet flags, U32 arg,           \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, Kiv::PtrInterface* channel) \
      override;                                                              \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> kivNboAttrLogSaDel(                 \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) override;             \
  void kivReleaseTree() override;                                            \
  void kivBareReleaseTree() override;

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

  Kiv::String8 const& filename() const { return filename_; }
  U32 index() const { return index_; }
  bool force() const { return force_; }
  void forceIs(bool v);

  EXTMGR_ENTITY_FRAMEWORK_MEMBERS

  // Collection membership.
  U32 fwkKey() const { return index_; }
  Kiv::RbTreeMapElementG& fwkRbLink() const { return fwkRbLink_; }

 private:
  friend Kiv::EntityFrame<InstallationConfig>;

  // The key and the tree link together: a search step reads both.
  U32 index_;
  bool force_ = false;
  mutable Kiv::RbTreeMapElementG fwkRbLink_;
  Kiv::String8 filename_;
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

// A package contained in an extension file. Lives in Info::rpm, keyed by its
// file name, which is the entity name.
class EXTMGR_EXPORT Rpm : public Kiv::EntityFrame<Rpm> {
 public:
  using Attr = schema::attr::Rpm;
  class NotifieeConst;
  class Notifiee;

  explicit Rpm(Kiv::Name filename);
  ~Rpm() override;

  Kiv::Name filename() const { return name(); }
  Kiv::String8 const& packageName() const { return packageName_; }
  Kiv::String8 const& version() const { return version_; }
  Kiv::String8 const& release() const { return release_; }
  Kiv::String8 const& vendor() const { return vendor_; }
  Kiv::String8 const& summary() const { return summary_; }
  Kiv::String8 const& description() const { return description_; }
  Kiv::String8 const& url() const { return url_; }
  Kiv::String8 const& license() const { return license_; }
  U64 installedSize() const { return installedSize_; }

  void packageNameIs(Kiv::String8 v);
  void versionIs(Kiv::String8 v);
  void releaseIs(Kiv::String8 v);
  void vendorIs(Kiv::String8 v);
  void summaryIs(Kiv::String8 v);
  void descriptionIs(Kiv::String8 v);
  void urlIs(Kiv::String8 v);
  void licenseIs(Kiv::String8 v);
  void installedSizeIs(U64 const& v);

  EXTMGR_ENTITY_FRAMEWORK_MEMBERS

  Kiv::Name fwkKey() const { return name(); }
  Kiv::Name const& fwkKeyRef() const { return kivName(); }
  Kiv::Ptr<Rpm>& fwkHmNext() const { return fwkHmNext_; }

 private:
  friend Kiv::EntityFrame<Rpm>;

  // First, beside the entity's name: a lookup reads both.
  mutable Kiv::Ptr<Rpm> fwkHmNext_;
  Kiv::String8 packageName_;
  Kiv::String8 version_;
  Kiv::String8 release_;
  Kiv::String8 vendor_;
  Kiv::String8 summary_;
  Kiv::String8 description_;
  Kiv::String8 url_;
  Kiv::String8 license_;
  U64 installedSize_ = 0;
  mutable Kiv::ListRaw<NotifieeConst> kivNotifiees_;
};

EXTMGR_EXPORT Kiv::Ptr<Rpm> rpmFactory(Kiv::Name filename);

// Status of one extension file and generation: where it is, whether it is
// present and installed, and its packages. Lives in Status::info.
class EXTMGR_EXPORT Info : public Kiv::EntityFrame<Info> {
 public:
  using Attr = schema::attr::Info;
  class NotifieeConst;
  class Notifiee;
  class KivInstalledRpm;

  enum Presence : U32 { EXTMGR_PRESENCE_ENUMERATORS(EXTMGR_ENUMERATOR_DECL) };
  enum Status : U32 { EXTMGR_STATUS_ENUMERATORS(EXTMGR_ENUMERATOR_DECL) };
  enum Format : U32 { EXTMGR_FORMAT_ENUMERATORS(EXTMGR_ENUMERATOR_DECL) };
  static Presence PresenceInstance(unsigned n);
  static Presence PresenceInstance(Kiv::String8 const& s);
  static Status StatusInstance(unsigned n);
  static Status StatusInstance(Kiv::String8 const& s);
  static Format FormatInstance(unsigned n);
  static Format FormatInstance(Kiv::String8 const& s);

  using RpmMap = Kiv::HashMap<Rpm, Kiv::Name, Rpm>;
  using InstalledRpmMap = Kiv::HashMap<KivInstalledRpm, Kiv::Name, Rpm>;

  explicit Info(InfoKey const& key);
  ~Info() override;

  InfoKey key() const { return key_; }
  Kiv::String8 const& filename() const { return key_.filename(); }
  U32 generation() const { return key_.generation(); }
  Kiv::String8 const& filepath() const { return filepath_; }
  Presence presence() const { return presence_; }
  Kiv::String8 const& presenceDetail() const { return presenceDetail_; }
  Status status() const { return status_; }
  Kiv::String8 const& statusDetail() const { return statusDetail_; }
  Format format() const { return format_; }
  Kiv::String8 const& primaryRpm() const { return primaryRpm_; }

  void filepathIs(Kiv::String8 v);
  void presenceIs(Presence v);
  void presenceDetailIs(Kiv::String8 v);
  void statusIs(Status v);
  void statusDetailIs(Kiv::String8 v);
  void formatIs(Format v);
  void primaryRpmIs(Kiv::String8 v);

  // Owned packages, keyed by name.
  Kiv::Ptr<Rpm> rpm(Kiv::Name const& name) const;
  // By a name in another string form (std::string, a view, a literal): no
  // Name is made for the probe.
  template <class S>
  requires(std::convertible_to<S const&, std::string_view> &&
           !std::same_as<S, Kiv::Name>) Kiv::Ptr<Rpm> rpm(S const& name)
  const { return rpm_.findView(std::string_view(name)); }
  Kiv::ValidPtr<Rpm> rpmIs(Kiv::Name const& name);
  Kiv::Ptr<Rpm> newRpm(Kiv::Name const& name);
  Kiv::Ptr<Rpm> rpmDel(Kiv::Name const& name);
  Kiv::Ptr<Rpm> rpmDel(RpmMap::Iterator& it);
  void rpmDelAll();
  void rpmNotify(Kiv::Name const& name);
  U32 rpmCount() const { return rpm_.count(); }
  // About n members are on their way: the map grows in fewer steps.
  void rpmExpect(U32 n) { rpm_.expect(n); }
  RpmMap::IteratorConst rpmIter() const { return rpm_.iterator(); }
  RpmMap::Iterator rpmIter() { return rpm_.iterator(); }
  RpmMap::IteratorConst rpmIter(Kiv::Name const& from) const {
    return rpm_.iterator(from);
  }

  // Installed packages: references to existing Rpm objects, keyed by name.
  Kiv::Ptr<Rpm> installedRpm(Kiv::Name const& name) const;
  void installedRpmIs(Kiv::Ptr<Rpm> const& p);
  Kiv::Ptr<KivInstalledRpm> newInstalledRpm(Kiv::Ptr<Rpm> const& p);
  Kiv::Ptr<Rpm> installedRpmDel(Kiv::Name const& name);
  Kiv::Ptr<Rpm> installedRpmDel(InstalledRpmMap::Iterator& it);
  void installedRpmDelAll();
  void installedRpmNotify(Kiv::Name const& name);
  U32 installedRpmCount() const { return installedRpm_.count(); }
  InstalledRpmMap::IteratorConst installedRpmIter() const {
    return installedRpm_.iterator();
  }
  InstalledRpmMap::Iterator installedRpmIter() {
    return installedRpm_.iterator();
  }

  EXTMGR_ENTITY_FRAMEWORK_MEMBERS
  // The nested enumerations' generic interfaces and type objects.
  class Presence_GenericIf_;
  class Status_GenericIf_;
  class Format_GenericIf_;
  static Kiv::KivType* _fwkType_Presence();
  static Kiv::KivType* _fwkType_Status();
  static Kiv::KivType* _fwkType_Format();

  InfoKey fwkKey() const { return key(); }
  InfoKey const& fwkKeyRef() const { return key_; }
  Kiv::Ptr<Info>& fwkHmNext() const { return fwkHmNext_; }

 private:
  friend Kiv::EntityFrame<Info>;

  // The link and the key together: a lookup reads both.
  mutable Kiv::Ptr<Info> fwkHmNext_;
  InfoKey key_;
  Kiv::String8 filepath_;
  Presence presence_ = absent;
  Kiv::String8 presenceDetail_;
  Status status_ = notInstalled;
  Kiv::String8 statusDetail_;
  Format format_ = formatRpm;
  Kiv::String8 primaryRpm_;
  RpmMap rpm_;
  InstalledRpmMap installedRpm_;
  mutable Kiv::ListRaw<NotifieeConst> kivNotifiees_;
};

// Element of Info::installedRpm: a counted reference to a package that some
// Info's rpm collection (or nobody) owns.
class EXTMGR_EXPORT Info::KivInstalledRpm : public Kiv::PtrInterface {
 public:
  explicit KivInstalledRpm(Kiv::Ptr<Rpm> rpm) : rpm_(std::move(rpm)) {}
  Rpm* rpm() const { return rpm_.ptr(); }
  void rpmIs(Kiv::Ptr<Rpm> const& p) { rpm_ = p; }
  Kiv::Name fwkKey() const { return rpm_->name(); }
  Kiv::Ptr<KivInstalledRpm>& fwkHmNext() const { return fwkHmNext_; }

 private:
  Kiv::Ptr<Rpm> rpm_;
  mutable Kiv::Ptr<KivInstalledRpm> fwkHmNext_;
};

EXTMGR_EXPORT Kiv::Ptr<Info> infoFactory(InfoKey const& key);

// Root of the extension status: one Info per file and generation, and the
// state of the manager's initialization.
class EXTMGR_EXPORT Status : public Kiv::EntityFrame<Status> {
 public:
  using Attr = schema::attr::Status;
  class NotifieeConst;
  class Notifiee;

  enum InitializationStatus : U32 {
    EXTMGR_INITIALIZATIONSTATUS_ENUMERATORS(EXTMGR_ENUMERATOR_DECL)
  };
  static InitializationStatus InitializationStatusInstance(unsigned n);
  static InitializationStatus InitializationStatusInstance(
      Kiv::String8 const& s);

  using InfoMap = Kiv::HashMap<Info, InfoKey, Info>;

  explicit Status(Kiv::Name name);
  ~Status() override;

  InitializationStatus initializationStatus() const {
    return initializationStatus_;
  }
  Kiv::String8 const& initializationStatusDetail() const {
    return initializationStatusDetail_;
  }
  void initializationStatusIs(InitializationStatus v);
  void initializationStatusDetailIs(Kiv::String8 v);

  Kiv::Ptr<Info> info(InfoKey const& key) const;
  Kiv::ValidPtr<Info> infoIs(InfoKey const& key);
  Kiv::Ptr<Info> newInfo(InfoKey const& key);
  Kiv::Ptr<Info> infoDel(InfoKey const& key);
  Kiv::Ptr<Info> infoDel(InfoMap::Iterator& it);
  void infoDelAll();
  void infoNotify(InfoKey const& key);
  U32 infoCount() const { return info_.count(); }
  // About n members are on their way: the map grows in fewer steps.
  void infoExpect(U32 n) { info_.expect(n); }
  InfoMap::IteratorConst infoIter() const { return info_.iterator(); }
  InfoMap::Iterator infoIter() { return info_.iterator(); }
  InfoMap::IteratorConst infoIter(InfoKey const& from) const {
    return info_.iterator(from);
  }

  EXTMGR_ENTITY_FRAMEWORK_MEMBERS
  // The nested enumeration's generic interface and type object.
  class InitializationStatus_GenericIf_;
  static Kiv::KivType* _fwkType_InitializationStatus();

 private:
  friend Kiv::EntityFrame<Status>;

  InfoMap info_;
  InitializationStatus initializationStatus_ = notInitialized;
  Kiv::String8 initializationStatusDetail_;
  mutable Kiv::ListRaw<NotifieeConst> kivNotifiees_;
};

EXTMGR_EXPORT Kiv::Ptr<Status> statusFactory(Kiv::Name name);

// Root of the extension configuration: where extension files are stored and
// which to install, in index order.
class EXTMGR_EXPORT Config : public Kiv::EntityFrame<Config> {
 public:
  using Attr = schema::attr::Config;
  class NotifieeConst;
  class Notifiee;

  using InstallationMap =
      Kiv::RbTreeMap<InstallationConfig, U32, InstallationConfig>;

  static constexpr std::string_view kExtensionsDirDefault =
      "/mnt/flash/.extensions";

  explicit Config(Kiv::Name name);
  ~Config() override;

  Kiv::String8 extensionsDirDefault() const;
  Kiv::String8 const& extensionsDir() const { return extensionsDir_; }
  void extensionsDirIs(Kiv::String8 v);

  Kiv::Ptr<InstallationConfig> installation(U32 index) const;
  Kiv::ValidPtr<InstallationConfig> installationIs(Kiv::String8 const& filename,
                                                   U32 index);
  Kiv::Ptr<InstallationConfig> newInstallation(Kiv::String8 const& filename,
                                               U32 index);
  Kiv::Ptr<InstallationConfig> installationDel(U32 index);
  Kiv::Ptr<InstallationConfig> installationDel(InstallationMap::Iterator& it);
  void installationDelAll();
  void installationNotify(U32 index);
  U32 installationCount() const { return installation_.count(); }
  InstallationMap::IteratorConst installationIter() const {
    return installation_.iterator();
  }
  InstallationMap::Iterator installationIter() {
    return installation_.iterator();
  }
  InstallationMap::IteratorConst installationIter(U32 from) const {
    return installation_.iterator(from);
  }

  EXTMGR_ENTITY_FRAMEWORK_MEMBERS

 private:
  friend Kiv::EntityFrame<Config>;

  Kiv::String8 extensionsDir_;
  InstallationMap installation_;
  mutable Kiv::ListRaw<NotifieeConst> kivNotifiees_;
};

EXTMGR_EXPORT Kiv::Ptr<Config> configFactory(Kiv::Name name);

// ---- Notifiees. Callbacks have empty bodies; subclasses override what they
// need. Keyed collection callbacks are what the entities call; the keyless
// and kivImmediate forms are for the framework and subclasses.

class EXTMGR_EXPORT Config::NotifieeConst
    : public Kiv::TypedNotifieeConst<Config> {
 public:
  virtual void onIsNondestructing() {}
  virtual void onExtensionsDir() {}
  virtual void onInstallation(U32 /*index*/) {}
  virtual void onInstallationkivImmediate() {}
  virtual void onInstallation() {}

  // Keyed notifications held back for a generic interface (Kiv/Entity.h).
  Kiv::NotifieeKeySlot<U32> installationKivSlot;
};

class EXTMGR_EXPORT Rpm::NotifieeConst : public Kiv::TypedNotifieeConst<Rpm> {
 public:
  virtual void onIsNondestructing() {}
  virtual void onPackageName() {}
  virtual void onRelease() {}
  virtual void onVendor() {}
  virtual void onSummary() {}
  virtual void onDescription() {}
  virtual void onUrl() {}
  virtual void onLicense() {}
  virtual void onInstalledSize() {}
  // The version attribute reports through the inherited onVersion().
};

class EXTMGR_EXPORT Info::NotifieeConst : public Kiv::TypedNotifieeConst<Info> {
 public:
  virtual void onIsNondestructing() {}
  virtual void onFilepath() {}
  virtual void onPresence() {}
  virtual void onPresenceDetail() {}
  virtual void onStatus() {}
  virtual void onStatusDetail() {}
  virtual void onFormat() {}
  virtual void onPrimaryRpm() {}
  virtual void onRpm(Kiv::Name /*name*/) {}
  virtual void onRpmkivImmediate() {}
  virtual void onRpm() {}
  virtual void onInstalledRpm(Kiv::Name /*name*/) {}
  virtual void onInstalledRpmkivImmediate() {}
  virtual void onInstalledRpm() {}

  // Keyed notifications held back for a generic interface (Kiv/Entity.h).
  Kiv::NotifieeKeySlot<Kiv::Name> rpmKivSlot;
  Kiv::NotifieeKeySlot<Kiv::Name> installedRpmKivSlot;
};

class EXTMGR_EXPORT Status::NotifieeConst
    : public Kiv::TypedNotifieeConst<Status> {
 public:
  virtual void onIsNondestructing() {}
  virtual void onInfo(InfoKey const& /*key*/) {}
  virtual void onInfokivImmediate() {}
  virtual void onInfo() {}
  virtual void onInitializationStatus() {}
  virtual void onInitializationStatusDetail() {}

  // Keyed notifications held back for a generic interface (Kiv/Entity.h).
  Kiv::NotifieeKeySlot<InfoKey> infoKivSlot;
};

class EXTMGR_EXPORT Config::Notifiee
    : public Kiv::TypedNotifiee<Config::NotifieeConst, Config> {};
class EXTMGR_EXPORT Rpm::Notifiee
    : public Kiv::TypedNotifiee<Rpm::NotifieeConst, Rpm> {};
class EXTMGR_EXPORT Info::Notifiee
    : public Kiv::TypedNotifiee<Info::NotifieeConst, Info> {};
class EXTMGR_EXPORT Status::Notifiee
    : public Kiv::TypedNotifiee<Status::NotifieeConst, Status> {};

// ---- Text forms of the enumerations

#define EXTMGR_ENUM_TEXT_DECLS(Owner, E, desc)                                 \
  EXTMGR_EXPORT Kiv::String8 stringValue(Owner::E v);                          \
  EXTMGR_EXPORT std::ostream& operator<<(std::ostream& os, Owner::E const& v); \
  EXTMGR_EXPORT Kiv::String8 valueToStrep(Owner::E const& v);                  \
  EXTMGR_EXPORT Owner::E sequenceToValue(                                      \
      Kiv::String8::IteratorConst& it, Kiv::String8::IteratorConst const& end, \
      Owner::E*);
EXTMGR_ENUMS(EXTMGR_ENUM_TEXT_DECLS)
#undef EXTMGR_ENUM_TEXT_DECLS

}  // namespace Extension
