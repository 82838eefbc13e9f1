// Every open demultiplexer of the process, by unique name.
#include <mutex>

#include "Kiv/Demuxer.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace NboAttrLog {

namespace {
std::mutex& managerMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

BaseDemuxer::~BaseDemuxer() = default;

void BaseDemuxer::registerSelf() {
  DemuxerManager& m = globalNboAttrLogDemuxerManager();
  std::lock_guard<std::mutex> lock(managerMutex());
  if (registered_) return;
  Name n = name_;
  for (U32 i = 2; m.map_.find(n); ++i)
    n = Name(format("%s#%u", name_.c_str(), i).view());
  name_ = n;
  m.map_.newMember(this);
  registered_ = true;
}

void BaseDemuxer::unregisterSelf() {
  Ptr<BaseDemuxer> held;
  {
    std::lock_guard<std::mutex> lock(managerMutex());
    if (!registered_) return;
    registered_ = false;
    held = globalNboAttrLogDemuxerManager().map_.deleteMember(this);
  }
  // The map's count goes here, outside the lock: it may be the last.
}

DemuxerManager::NboDemuxerIterator::NboDemuxerIterator(Map const& m)
    : it_(m.iterator()) {
  skip();
}

Demuxer* DemuxerManager::NboDemuxerIterator::ptr() const {
  return static_cast<Demuxer*>(it_.ptr());
}

DemuxerManager::NboDemuxerIterator&
DemuxerManager::NboDemuxerIterator::operator++() {
  ++it_;
  skip();
  return *this;
}

void DemuxerManager::NboDemuxerIterator::skip() {
  while (it_ && !dynamic_cast<Demuxer*>(it_.ptr())) ++it_;
}

}  // namespace NboAttrLog

NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager() {
  // Never destroyed: connections may end during static destruction.
  static auto* const m = new NboAttrLog::DemuxerManager;
  return *m;
}
}  // namespace Kiv
