// Observers on replicated copies of Status and Config that turn every
// change into a Change record: which entity, which attribute, the new value
// and where the change came from (Kiv::NboAttrLog::peerChange()). `extmgr
// watch` prints them; the change commands use them to know that the
// agent has answered.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ExtensionMgr/model/Model.h"

namespace extmgr {

struct Change {
  // local: this process changed its copy; agent: the agent's message;
  // resync: part of a resync (a deletion then is a prune).
  enum Origin { local, agent, resync };
  enum Kind { changed, added, deleted };
  Origin origin = local;
  Kind kind = changed;
  // "status.info[hello.rpm/1].rpm[hello-1.0-1.noarch.rpm]": the entity whose
  // attribute changed; for added and deleted, the member itself.
  std::string entity;
  // The attribute, or for added and deleted the collection.
  std::string attribute;
  // New value (kind changed): text as the printer writes it, and JSON.
  std::string text;
  nlohmann::json value;
  // The Info's file name, for changes of an Info or of its members.
  std::string filename;

  static char const* originName(Origin o);
  // "agent status.info[a.rpm/1].presence = present",
  // "agent status.info[a.rpm/1] added".
  std::string line() const;
  nlohmann::json toJson() const;
};

class ModelWatch {
 public:
  using Handler = std::function<void(Change const&)>;

  explicit ModelWatch(Handler h);
  ~ModelWatch();
  ModelWatch(ModelWatch const&) = delete;
  ModelWatch& operator=(ModelWatch const&) = delete;

  // Starts observing the copies (either may be null) and the members they
  // hold now; members added later are observed as they arrive.
  void watch(Kiv::Ptr<Extension::Status> const& status,
             Kiv::Ptr<Extension::Config> const& config);

 private:
  class StatusW;
  class InfoW;
  class RpmW;
  class ConfigW;
  class InstW;
  friend class StatusW;
  friend class InfoW;
  friend class RpmW;
  friend class ConfigW;
  friend class InstW;

  void emit(Change c) const;
  void infoIs(Extension::Info* info);
  void installationIs(Extension::InstallationConfig* inst);

  Handler handler_;
  Kiv::Ptr<StatusW> status_;
  Kiv::Ptr<ConfigW> config_;
  std::map<Extension::InfoKey, Kiv::Ptr<InfoW>> infos_;
  std::map<Kiv::U32, Kiv::Ptr<InstW>> installations_;
};

// Path texts of entities, as Change::entity has them.
std::string pathOf(Extension::Info const& info);
std::string pathOf(Extension::Rpm const& rpm, Extension::Info const& info);
std::string pathOf(Extension::InstallationConfig const& inst);

}  // namespace extmgr
