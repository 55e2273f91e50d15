// Switching the process to an account's identity. These routines report
// only through their result and LOG_AUTH lines; they run in children just
// before an exec, where the error record would be lost anyway.
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexa_log.h"
#include "vexa_owners.h"
#include "vlibc.h"

namespace {

constexpr int kAuthErr = LOG_AUTH | LOG_ERR;
constexpr long kDefaultPasswdBufferSize = 16384;
constexpr size_t kErrorTextSize = 8192;

// The text of an error number, from a zeroed buffer as the platform does.
class ErrorText {
 public:
  explicit ErrorText(int error) { text_ = strerror_r(error, buffer_, sizeof buffer_); }
  const char *c_str() const { return text_; }

 private:
  char buffer_[kErrorTextSize] = {};
  const char *text_;
};

long PasswdBufferSize() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return size == -1 ? kDefaultPasswdBufferSize : size;
}

// The buffer a password-database lookup fills; freed on every path.
vexa::UniqueHeap<char> AllocPasswdBuffer(long size) {
  vexa::UniqueHeap<char> buffer(static_cast<char *>(malloc(static_cast<size_t>(size))));
  if (!buffer) {
    VLOG_BARE(kAuthErr, "ERROR: malloc(%ld) [%s]", size, ErrorText(errno).c_str());
  }
  return buffer;
}

}  // namespace

bool InitCredentialGroups(const char *szUser, gid_t gid) {
  if (szUser == nullptr) {
    VLOG_BARE(kAuthErr, "ERROR: initgroups(%s, %d) [%s]", "(null)", static_cast<int>(gid),
           ErrorText(EINVAL).c_str());
    return false;
  }
  if (initgroups(szUser, gid) != 0) {
    VLOG_BARE(kAuthErr, "ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid),
           ErrorText(errno).c_str());
    return false;
  }
  return true;
}

bool SetEffectiveCredentials(uid_t uid, gid_t gid) {
  // Group first: once the effective user is no longer root, the group could
  // not be changed any more.
  if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
    return false;
  }
  if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
    return false;
  }
  return true;
}

bool IsEffectiveOnlyGroup(uid_t /*uid*/, gid_t gid) { return gid == 1; }

bool ApplyCredentials(struct passwd pw, bool effectiveOnly) {
  if (!InitCredentialGroups(pw.pw_name, pw.pw_gid)) {
    return false;
  }
  if (effectiveOnly) {
    return SetEffectiveCredentials(pw.pw_uid, pw.pw_gid);
  }
  if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
    return false;
  }
  return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
}

bool ApplyCredentialsByName(const char *szUser, bool effectiveOnly) {
  const long size = PasswdBufferSize();
  vexa::UniqueHeap<char> buffer = AllocPasswdBuffer(size);
  if (!buffer) {
    return false;
  }
  struct passwd record{};
  struct passwd *found = nullptr;
  const int rc = szUser == nullptr
                     ? 0
                     : getpwnam_r(szUser, &record, buffer.get(), static_cast<size_t>(size), &found);
  if (found == nullptr) {
    VLOG_BARE(kAuthErr, "ERROR: getpwnam(%s) [%s]", szUser == nullptr ? "(null)" : szUser,
           rc == 0 ? "Name not found" : ErrorText(rc).c_str());
    return false;
  }
  return ApplyCredentials(record, effectiveOnly);
}

bool ApplyCredentialsByName(const std::string &user, bool effectiveOnly) {
  return ApplyCredentialsByName(user.c_str(), effectiveOnly);
}

bool ApplyCredentialsByExecutable(const char *szPath, bool followLinks) {
  if (szPath == nullptr) {
    VLOG_BARE(kAuthErr, "ERROR: path shall NOT be NULL");
    return false;
  }
  struct stat st{};
  if ((followLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
    VLOG_BARE(kAuthErr, "ERROR: stat(%s) [%s]", szPath, ErrorText(errno).c_str());
    return false;
  }
  const long size = PasswdBufferSize();
  vexa::UniqueHeap<char> buffer = AllocPasswdBuffer(size);
  if (!buffer) {
    return false;
  }
  struct passwd record{};
  struct passwd *found = nullptr;
  const int rc = getpwuid_r(st.st_uid, &record, buffer.get(), static_cast<size_t>(size), &found);
  if (found == nullptr) {
    VLOG_BARE(kAuthErr, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
           rc == 0 ? "UID not found" : ErrorText(rc).c_str());
    return false;
  }
  // The file's group only chooses the mode; the group applied is always the
  // owner's own.
  return ApplyCredentials(record, IsEffectiveOnlyGroup(st.st_uid, st.st_gid));
}

bool ApplyCredentialsByExecutable(const std::string &path, bool followLinks) {
  return ApplyCredentialsByExecutable(path.c_str(), followLinks);
}

namespace {

// Every reset starts from root's effective identity; routine names the
// caller in the refusal.
bool BackToRoot(const char *routine) {
  if (SetEffectiveCredentials(0, 0)) return true;
  VLOG_BARE(kAuthErr, "ERROR: You shall not pass by %s!", routine);
  return false;
}

}  // namespace

bool ResetCredentials(struct passwd pw, bool effectiveOnly) {
  if (!BackToRoot("ResetCredentials")) return false;
  return ApplyCredentials(pw, effectiveOnly);
}

bool ResetCredentialsByName(const char *szUser, bool effectiveOnly) {
  if (!BackToRoot("ResetCredentialsByName")) return false;
  return ApplyCredentialsByName(szUser, effectiveOnly);
}

bool ResetCredentialsByName(const std::string &user, bool effectiveOnly) {
  return ResetCredentialsByName(user.c_str(), effectiveOnly);
}

bool ResetCredentialsByExecutable(const char *szPath, bool followLinks) {
  if (!BackToRoot("ResetCredentialsByExecutable")) return false;
  return ApplyCredentialsByExecutable(szPath, followLinks);
}

bool ResetCredentialsByExecutable(const std::string &path, bool followLinks) {
  return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
