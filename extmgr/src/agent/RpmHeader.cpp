#include "agent/RpmHeader.h"

#include <rpm/header.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmts.h>
#include <unistd.h>

#include "common/Sys.h"

namespace extmgr {
namespace {

// librpm reports through its log; collect the messages for the error text
// instead of letting them reach stderr.
struct LogCapture {
  std::string text;
  rpmlogCallback previous;
  rpmlogCallbackData previousData;

  static int onLog(rpmlogRec rec, rpmlogCallbackData data) {
    auto* self = static_cast<LogCapture*>(data);
    std::string m = rpmlogRecMessage(rec);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    if (!m.empty() && self->text.empty()) self->text = m;
    return 0;
  }
  LogCapture() {
    previous = rpmlogSetCallback(&LogCapture::onLog, this);
    previousData = nullptr;
  }
  ~LogCapture() { rpmlogSetCallback(previous, previousData); }
};

// librpm's words for a damaged or short header ("<its name for the file>:
// signature tag[0]: BAD, tag 1515870821 type ...", "hdr blob(4388): BAD,
// read returned 0") as a reader wants them, after the caller's label.
std::string headerFault(std::string m) {
  if (auto colon = m.find(": ");
      colon != std::string::npos && m.compare(0, 1, "/") == 0)
    m.erase(0, colon + 2);
  bool const sig = m.rfind("signature ", 0) == 0;
  if (sig) m.erase(0, 10);
  std::string const which = sig ? "RPM signature header" : "RPM header";
  if (m.find("read returned") != std::string::npos)
    return "truncated: the file ends inside its " + which;
  if (m.rfind("tag[", 0) == 0 && m.find("BAD") != std::string::npos) {
    std::string const n = m.substr(4, m.find(']') - 4);
    return "damaged " + which + ": entry " + n + " is invalid";
  }
  if (auto bad = m.find(": BAD"); bad != std::string::npos) {
    std::string rest = m.substr(bad + 5);
    while (!rest.empty() && (rest[0] == ',' || rest[0] == ' '))
      rest.erase(0, 1);
    return "damaged " + which + (rest.empty() ? "" : ": " + rest);
  }
  return m;
}

std::string str(Header h, rpmTagVal tag) {
  char const* s = headerGetString(h, tag);
  return s ? std::string(s) : std::string();
}

}  // namespace

RpmFields readRpmHeader(int fd, std::string const& label) {
  int const dupFd = ::dup(fd);
  if (dupFd < 0) throwErrno(label, errno);
  FD_t rfd = fdDup(dupFd);  // librpm takes its own copy
  ::close(dupFd);
  if (!rfd) throw Error(label + ": cannot open for reading");

  rpmts ts = rpmtsCreate();
  rpmtsSetVSFlags(
      ts, RPMVSF_MASK_NODIGESTS | RPMVSF_MASK_NOSIGNATURES | RPMVSF_NOHDRCHK);
  Header h = nullptr;
  rpmRC rc;
  std::string reason;
  {
    LogCapture log;
    rc = rpmReadPackageFile(ts, rfd, label.c_str(), &h);
    reason = log.text;
  }
  // Leave the caller's descriptor where librpm stopped reading.
  off_t const end = Ftell(rfd);
  Fclose(rfd);
  rpmtsFree(ts);
  if (end >= 0) ::lseek(fd, end, SEEK_SET);

  if ((rc != RPMRC_OK && rc != RPMRC_NOTTRUSTED && rc != RPMRC_NOKEY) || !h) {
    headerFree(h);
    if (reason.empty())
      reason = rc == RPMRC_NOTFOUND ? "not an RPM package"
                                    : "unreadable RPM package";
    // librpm's messages may start with the label already.
    if (reason.rfind(label + ": ", 0) == 0) reason.erase(0, label.size() + 2);
    throw Error(label + ": " + headerFault(reason));
  }

  RpmFields f;
  f.packageName = str(h, RPMTAG_NAME);
  f.version = str(h, RPMTAG_VERSION);
  f.release = str(h, RPMTAG_RELEASE);
  f.arch = str(h, RPMTAG_ARCH);
  f.vendor = str(h, RPMTAG_VENDOR);
  f.summary = str(h, RPMTAG_SUMMARY);
  f.description = str(h, RPMTAG_DESCRIPTION);
  f.url = str(h, RPMTAG_URL);
  f.license = str(h, RPMTAG_LICENSE);
  f.installedSize = headerGetNumber(h, RPMTAG_LONGSIZE);
  headerFree(h);
  if (f.packageName.empty())
    throw Error(label + ": header has no package name");
  return f;
}

}  // namespace extmgr
