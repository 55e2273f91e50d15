// The boot partitions are shared by every process on the appliance: whoever
// changes one mounts it at "/tmp/bootmnt" while holding one System V
// semaphore, and raises the kernel's install flag for as long as it holds it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vexa.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("boot_lock")

namespace {

// The "%s(%d): " messages of these routines name the source by its path.
constexpr char kSourcePath[] = "boot/boot_lock";

constexpr char kMountPoint[] = "/tmp/bootmnt";
constexpr char kDefaultDevice[] = "/dev/vexaboot2";
constexpr char kInstallFlag[] = "/proc/sys/kernel/vexa_install_flag";

// What this process holds. The semaphore itself cannot tell who took it, so
// a release or a lowered flag that this process does not own would let two
// processes onto a boot partition at once. The record names its process: a
// forked child holds nothing (the kernel does not hand SEM_UNDO over either).
struct Hold {
  pid_t pid = 0;
  bool lock = false;
  int semId = -1;  // the set the lock was taken on
  bool flag = false;
};
Hold gHold;

Hold &OwnHold() {
  const pid_t self = getpid();
  if (gHold.pid != self) gHold = Hold{self, false, -1, false};
  return gHold;
}

bool SemOp(int id, short delta) {
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  // A signal that cuts the wait short must not send the mount ahead
  // unguarded while another process still works on the partition.
  int rc;
  do {
    rc = semop(id, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  VLOG_BARE(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
  return false;
}

// Writes "1" or "0" to the install flag: true when the byte was written.
// A flag that cannot be opened is logged here; a short write is logged by the
// caller, which knows whether it raised or lowered.
bool WriteInstallFlag(char value, bool &opened) {
  vexa::UniqueFd fd(open(kInstallFlag, O_RDWR | O_CLOEXEC));
  opened = static_cast<bool>(fd);
  if (!opened) {
    VLOG_NAMED(LOG_ERR, kSourcePath, "failed to open %s", kInstallFlag);
    return false;
  }
  return VLIBCProcWrite(fd.get(), &value, 1) == 1;
}

bool RaiseInstallFlag() {
  bool opened = false;
  if (WriteInstallFlag('1', opened)) return true;
  if (opened) {
    VLOG_NAMED(LOG_ERR, kSourcePath, "failed to inc refcnt on %s", kInstallFlag);
  }
  return false;
}

bool LowerInstallFlag() {
  bool opened = false;
  if (WriteInstallFlag('0', opened)) return true;
  if (opened) {
    VLOG_NAMED(LOG_ERR, kSourcePath, "failed to dec refcnt on %s", kInstallFlag);
  }
  return false;
}

// Takes the lock and raises the flag. A lock that cannot be taken does not
// stop the mount; it only goes ahead unguarded.
void TakeLock() {
  int id = 0;
  if (!VEXABootSemGet(&id)) {
    VLOG_BARE(LOG_ERR, "VEXABootSemGet fail\n");
    VLOG_BARE(LOG_ERR, "Wait fail");
    return;
  }
  if (!SemOp(id, -1)) {
    VLOG_BARE(LOG_ERR, "Wait fail");
    return;
  }
  Hold &hold = OwnHold();
  hold.lock = true;
  hold.semId = id;
  if (!VEXABootPartitionsExist()) return;
  if (RaiseInstallFlag()) {
    hold.flag = true;
  } else {
    VEXABootSemSignal();
  }
}

// The mount point is used only when it is this user's own directory: /tmp is
// world-writable, and a planted link would carry the boot partition (and the
// later unmount) onto any place of the system. Whatever else was planted
// there is removed, or moved aside when it cannot be, so that it cannot keep
// the partition from mounting.
bool MountPointReady() { return vexa::ReadyMountPoint(kMountPoint, 0777); }

}  // namespace

int VEXABootPartitionsExist() { return 1; }

int VEXABootSemGet(int *id) {
  if (id == nullptr) return 0;
  int semId = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (semId >= 0) {
    if (semctl(semId, 0, SETVAL, 1) != 0) {
      // A set left at 0 would make every later mount wait forever.
      semctl(semId, 0, IPC_RMID);
      return 0;
    }
    *id = semId;
    return 1;
  }
  if (errno != EEXIST) return 0;
  semId = semget(VEXA_BOOT_SEM_KEY, 1, 0666);
  if (semId < 0) return 0;
  *id = semId;
  return 1;
}

int VEXABootSemSignal() {
  Hold &hold = OwnHold();
  if (!hold.lock) return 1;
  // Whatever happens below, this process no longer counts the lock as its
  // own: a second attempt could only give back someone else's hold.
  hold.lock = false;
  int id = 0;
  if (!VEXABootSemGet(&id)) {
    VLOG_BARE(LOG_ERR, "VEXABootSemGet fail\n");
    return 0;
  }
  // A set removed (and made anew) meanwhile took the hold with it; the new
  // set is free already.
  if (id != hold.semId) return 1;
  return SemOp(id, +1) ? 1 : 0;
}

int VEXABootUnlock() {
  int result = 1;
  Hold &hold = OwnHold();
  if (hold.flag && VEXABootPartitionsExist()) {
    hold.flag = false;
    if (!LowerInstallFlag()) result = 0;
  }
  if (!VEXABootSemSignal()) VLOG_BARE(LOG_ERR, "Signal fail");
  return result;
}

int VEXABootDeviceMount(const char *szDevice, int mount) {
  char device[4096] = {};
  snprintf(device, sizeof(device), "%s", szDevice != nullptr ? szDevice : kDefaultDevice);

  if (mount != 1) {
    umount2(kMountPoint, UMOUNT_NOFOLLOW);
    VEXABootUnlock();
    return 0;
  }

  TakeLock();
  if (!MountPointReady()) {
    VLOG_NAMED(LOG_ERR, kSourcePath, "failed to mkdir.");
  } else if (::mount(device, kMountPoint, "ext2", MS_SILENT, nullptr) == 0) {
    return 0;
  } else if (errno != EBUSY) {
    if (::mount(device, kMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno != EBUSY) {
      VLOG_NAMED(LOG_ERR, kSourcePath, "failed to mount boot device %s %s (errno:%d)", device, kMountPoint, errno);
    }
  }
  VEXABootUnlock();
  return -1;
}

int VEXABoot1Mount() { return VEXABootDeviceMount("/dev/vexaboot1", 1); }
int VEXABoot1Umount() { return VEXABootDeviceMount("/dev/vexaboot1", 0); }
int VEXABoot2Mount() { return VEXABootDeviceMount("/dev/vexaboot2", 1); }
int VEXABoot2Umount() { return VEXABootDeviceMount("/dev/vexaboot2", 0); }
