#include "stages/staging/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include <vexa.h>
#include <vlibc.h>

#include "report/report.h"
#include "settings/settings.h"
#include "stages/staging/staging_internal.h"
#include "units/patch_files/patch_files.h"
#include "units/recovery/recovery.h"
#include "units/shell/shell.h"
#include "vexa_fixed_names.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("updater")

using namespace staging;

namespace {

constexpr size_t kListPartSize = 256;
// The mode of the files this run writes onto the volume, whatever umask it
// inherited: a daemon may hand it 0, and then any user could rewrite the
// staged system and make its list agree.
constexpr mode_t kStagedFileMode = 0644;

// Room kept free on the volume beyond the extract sizes, in KB.
constexpr uint64_t kRoomMarginKB = 10240;
// A progress value of this many percent or more is the same on the scale:
// it is capped at 100 anyway.
constexpr int64_t kPercentCap = 1000;
constexpr double kProgressScale = 0.7;

// The very objects this run staged or accepted as this patch's: only they
// are flushed before its success.
struct Vouched {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct StagedArchive {
  char path[kPathSize];
  Vouched archive;
  char list[kPathSize];
  Vouched listFile;
};

Vouched VouchFor(const struct stat &st) { return Vouched{true, st.st_dev, st.st_ino}; }

Vouched VouchForName(const char *path) {
  struct stat st{};
  return lstat(path, &st) == 0 ? VouchFor(st) : Vouched{};
}

int64_t SaturatingAdd(int64_t a, int64_t b, bool &overflow) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  overflow = true;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Whether the volume has room for everything the patch extracts, beyond
// the margin; every doubt answers no (the archive is then moved).
bool RoomToDecompress(const PatchVersionInfo &patch) {
  bool overflow = false;
  int64_t need = SaturatingAdd(patch.extractsize, patch.packageextractsize, overflow);
  need = SaturatingAdd(need, patch.indexdbextractsize, overflow);
  need = SaturatingAdd(need, patch.vexahdpackimgextractsize, overflow);
  if (overflow || need <= 0) {
    VLOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(need));
    return false;
  }

  struct statfs fs{};
  if (statfs(volumePath, &fs) != 0) {
    VLOG(LOG_ERR, "Failed to statfs %s [%m]", volumePath);
    return false;
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bsize), static_cast<uint64_t>(fs.f_bavail), &bytes))
    bytes = UINT64_MAX;
  const uint64_t freeKB = bytes >> 10;
  // need is positive here, so the margin cannot carry it past 64 bits.
  const uint64_t required = static_cast<uint64_t>(need) + kRoomMarginKB;
  if (freeKB < required) {
    VLOG(LOG_ERR, "Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
         static_cast<unsigned long long>(freeKB));
    return false;
  }
  return true;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sleeps until deadlineMs, or earlier when the child ends (where the
// kernel can tell: a descriptor of the child that becomes readable).
void NapUntil(int64_t deadlineMs, int childFd) {
  const int64_t left = std::max<int64_t>(deadlineMs - NowMs(), 0);
  if (childFd >= 0) {
    pollfd child{childFd, POLLIN, 0};
    poll(&child, 1, static_cast<int>(left));
    return;
  }
  // Without one, look again soon: an ended child need not wait for the
  // rest of the second.
  const int64_t nap = std::min<int64_t>(left, 50);
  const timespec pause{static_cast<time_t>(nap / 1000), static_cast<long>(nap % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Reports the target's growth once a second until the child ends; true
// when it exited with status 0.
bool WatchDecompression(pid_t child, const char *target, int64_t extractsize) {
  vexa::UniqueFd childFd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  int64_t size = 0;
  int64_t nextReportMs = NowMs();
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (NowMs() >= nextReportMs) {
      struct stat st{};
      if (stat(target, &st) == 0) {
        size = st.st_size;
      } else if (errno != ENOENT) {
        VLOG(LOG_ERR, "failed to stat %s, err=%m", target);
      }
      UPDTSetProgress(kStageCopy, UPDTDecompressionProgress(size, extractsize));
      // Once a second, also after a stall: no burst of reports to catch up.
      nextReportMs += 1000;
      if (const int64_t now = NowMs(); nextReportMs <= now) nextReportMs = now + 1000;
    }
    NapUntil(nextReportMs, childFd.get());
  }
}

// The archive is flushed before the run may report success; starting its
// write-back as soon as xz is done lets the disk work while the checksum
// pass reads the archive. Only a head start: the flush reports failures.
void StartWriteback(const char *path) {
  const vexa::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool Decompress(const PatchVersionInfo &patch, StagedArchive &staged) {
  VLOG(LOG_ERR, "Decompress %s to %s", kArchiveSource, kDecompressedName);
  char source[kPathSize];
  Join(source, updaterDir, kArchiveSource);
  Join(staged.path, volumePath, kDecompressedName);
  // Other users may write to the volume, and the redirection below would
  // follow a link they planted at the name: root's own empty file takes the
  // name first, in one step, and the redirection truncates that.
  const vexa::UniqueFd made = vexa::CreateFixedFile(staged.path, O_WRONLY, kStagedFileMode, kVolumeAsidePrefix);
  struct stat st{};
  if (!made || fchmod(made.get(), kStagedFileMode) != 0 || fstat(made.get(), &st) != 0) {
    VLOG(LOG_ERR, "Failed to create %s [%m]", staged.path);
    return false;
  }
  staged.archive = VouchFor(st);

  const pid_t child = VLIBCProcForkCloseIO();
  if (child < 0) {
    VLOG(LOG_ERR, "VLIBCProcFork fail" VEXA_ERR_FMT, VEXA_ERR_ARGS);
    return false;
  }
  if (child == 0) {
    char command[kPathSize];
    if (!Format(command, sizeof command, "/usr/bin/xz -cd %s > %s", source, staged.path) ||
        UPDTExecute(command) == -1) {
      VLOG(LOG_ERR, "UPDTExecute(%s) fail.", command);
      _exit(1);
    }
    _exit(0);
  }
  if (!WatchDecompression(child, staged.path, patch.extractsize)) return false;
  StartWriteback(staged.path);
  return true;
}

// The record learns what the move placed; across file systems a copy it
// cannot vouch for is taken away again before the source goes.
bool RecordPlaced(const char *source, const struct stat &placed, bool renamed) {
  // A copy damaged on its way must never replace a good source: the
  // archive's copy is held against the patch's own line first.
  if (!renamed && strcmp(source, kArchiveSource) == 0) {
    char moved[kPathSize];
    Join(moved, volumePath, kMovedName);
    if (!ArchiveCrcAgrees(moved)) return false;
  }
  return RecordAfterMove(source, placed, renamed);
}

// The record goes to disk before the move: whatever instant ends the run,
// the next one can tell that the archive on the volume is this patch's.
bool MoveArchive(StagedArchive &staged) {
  VLOG(LOG_ERR, "Move %s to %s", kArchiveSource, kMovedName);
  char source[kPathSize], target[kPathSize], fresh[kPathSize];
  Join(source, updaterDir, kArchiveSource);
  Join(target, volumePath, kMovedName);
  if (!RecordBeforeMove(kArchiveSource, kMovedName, fresh) ||
      !MoveObject(source, target, fresh, [](const struct stat &placed, bool renamed) {
        return RecordPlaced(kArchiveSource, placed, renamed);
      })) {
    VLOG(LOG_ERR, "UPDTExecute(/bin/mv -f %s/%s %s/%s) fail.", updaterDir, kArchiveSource, volumePath, kMovedName);
    return false;
  }
  Format(staged.path, sizeof staged.path, "%s", target);
  staged.archive = VouchForName(target);
  return true;
}

// Writes the staged archive's checksum line into "checksum.vexa" beside it,
// from inside its directory so that the line names it by its bare name.
bool WriteArchiveList(StagedArchive &archive) {
  const char *staged = archive.path;
  vexa::UniqueHeap<char> startDir(getcwd(nullptr, 0));
  if (!startDir) {
    VLOG(LOG_ERR, "Failed to getcwd [%m]");
    return false;
  }
  vexa::UniqueHeap<char> dirCopy(strdup(staged));
  vexa::UniqueHeap<char> nameCopy(strdup(staged));
  if (!dirCopy || !nameCopy) {
    VLOG(LOG_ERR, "Failed to strdup [%m]");
    return false;
  }
  char dir[kListPartSize], name[kListPartSize];
  snprintf(dir, sizeof dir, "%s", dirname(dirCopy.get()));
  snprintf(name, sizeof name, "%s", basename(nameCopy.get()));
  if (chdir(dir) != 0) {
    VLOG(LOG_ERR, "Failed to chdir [%m]");
    return false;
  }
  if (!VLIBCFileExist(staged)) {
    VLOG(LOG_ERR, "%s not exists!", staged);
    return false;
  }

  FILE *cksum = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name, nullptr);
  if (cksum == nullptr) {
    VLOG(LOG_ERR, "cksum popen failed!");
    return false;
  }
  char *line = nullptr;
  size_t lineSize = 0;
  char last[kListLineSize] = {};
  bool gotLine = false;
  while (getline(&line, &lineSize, cksum) >= 0) {
    line[strcspn(line, "\n")] = '\0';
    snprintf(last, sizeof last, "%s", line);
    gotLine = true;
  }
  free(line);
  // A cksum that failed or said nothing leaves no line to trust.
  const int status = VLIBCProcPclose(cksum);
  if (status != 0) {
    VLOG(LOG_ERR, "cksum of %s failed, status %d", name, status);
    return false;
  }
  if (!gotLine) {
    VLOG(LOG_ERR, "cksum of %s gave no line", name);
    return false;
  }

  // A moved archive is staged only as the patch's list knows it.
  char crc[16] = {}, crcSize[16] = {};
  if (strcmp(name, kMovedName) == 0 &&
      (sscanf(last, "%15s %15s", crc, crcSize) != 2 || !CrcAgreesWithPatchsLine(staged, crc, crcSize))) {
    return false;
  }

  int64_t position = -1, sum = 0, size = 0;
  if (VEXACksumFileSampleGet(staged, &position, &sum, &size) != 0) {
    VLOG(LOG_ERR, "Failed to calculate checksum of %s", staged);
    return false;
  }

  char listPath[kListPartSize];
  const bool fits = Format(listPath, sizeof listPath, "%s/%s", dir, kListName);
  // Written under a fresh name and renamed over the list's whole, never
  // through whatever another user put at the name on the volume.
  vexa::FixedFile made(fits ? listPath : nullptr, O_WRONLY, kStagedFileMode, kVolumeAsidePrefix);
  struct stat listStat{};
  if (made && (fchmod(made.fd(), kStagedFileMode) != 0 || fstat(made.fd(), &listStat) != 0)) {
    VLOG(LOG_ERR, "Failed to open file %s", listPath);
    return false;
  }
  vexa::UniqueFd madeFd = made.ReleaseFd();
  vexa::UniqueFile list(madeFd ? fdopen(madeFd.get(), "w") : nullptr);
  if (list) madeFd.release();
  if (!list) {
    VLOG(LOG_ERR, "Failed to open file %s", listPath);
    return false;
  }
  char entry[kListLineSize];
  const int length = snprintf(entry, sizeof entry, "%s %ld %ld\n", last, static_cast<long>(size + position),
                              static_cast<long>(sum));
  const size_t wanted = std::min(static_cast<size_t>(std::max(length, 0)), sizeof entry - 1);
  // The list is the only proof of the archive: any doubt about its bytes
  // reaching the volume fails it.
  if (fwrite(entry, 1, wanted, list.get()) != wanted) {
    VLOG(LOG_ERR, "writing unequal bytes to file");
    return false;
  }
  if (fflush(list.get()) != 0) {
    VLOG(LOG_ERR, "Failed to write %s [%m]", listPath);
    return false;
  }
  if (fclose(list.release()) != 0) {
    VLOG(LOG_ERR, "Failed to close %s [%m]", listPath);
    return false;
  }
  if (!made.Place()) {
    VLOG(LOG_ERR, "Failed to write %s [%m]", listPath);
    return false;
  }
  Format(archive.list, sizeof archive.list, "%s", listPath);
  archive.listFile = VouchFor(listStat);

  if (chdir(startDir.get()) != 0) {
    VLOG(LOG_ERR, "Failed to chdir back to %s [%m]", startDir.get());
    return false;
  }
  VLOG(LOG_ERR, "checksum of %s is written", staged);
  return true;
}

// An old archive of either form, and its list, go before a new one is
// written, so that the volume never holds an old archive beside the new.
bool RemoveLeftovers() {
  for (const char *name : {kDecompressedName, kMovedName, kListName}) {
    char path[kPathSize];
    Join(path, volumePath, name);
    if (!RemoveStaged(path, /*tree=*/false)) return false;
  }
  return true;
}

// Whether the volume's list is root's own, verifies and its line names the
// moved archive, which match proved this patch's: the list check runs
// cksum on the archive by its name, which only root's own file or the
// one the record proves may be trusted to keep. An accepted list is
// vouched for in staged.
bool MovedArchiveListed(ArchiveMatch match, StagedArchive &staged) {
  char listPath[kPathSize], moved[kPathSize], name[256] = {};
  Join(listPath, volumePath, kListName);
  Join(moved, volumePath, kMovedName);
  struct stat archive{};
  if (lstat(moved, &archive) != 0 ||
      !(vexa::IsOwnSoleFile(archive) || (match == ArchiveMatch::kProven && RecordProvesMove(kArchiveSource, moved)))) {
    return false;
  }
  // Whatever stands under the list's name is looked at without waiting on
  // it and without following a link out of the volume; only root's own
  // file with no other name is a list no user can rewrite.
  vexa::UniqueFd fd(open(listPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || !vexa::IsOwnSoleFile(st)) return false;
  vexa::UniqueFile list(fdopen(fd.get(), "re"));
  if (!list) return false;
  fd.release();
  char crc[16] = {}, size[16] = {};
  if (fscanf(list.get(), "%15s %15s %255s", crc, size, name) != 3 || strcmp(name, kMovedName) != 0 ||
      VEXACksumDirCheck(volumePath) != 0 || !CrcAgreesWithPatchsLine(listPath, crc, size)) {
    return false;
  }
  Format(staged.list, sizeof staged.list, "%s", listPath);
  staged.listFile = VouchFor(st);
  return true;
}

// In a run that stages, a patch whose own list names "hda1.tgz" has an
// archive to stage: without one of its own the run must not end as if
// there were nothing to stage.
int ArchiveMissing() {
  if (!PatchListsArchive()) return 0;
  char source[kPathSize];
  Join(source, updaterDir, kArchiveSource);
  VLOG(LOG_ERR, "the patch's system archive %s is missing", source);
  return -1;
}

// A run stopped between moving "hda1.tgz" out of the patch and writing the
// list beside it leaves the archive on the volume without a list that
// verifies, and the patch without its archive: nothing would ever list it.
// When it is proven this patch's archive, its list is written now; anything
// else there is not this patch's archive. One that looks like this patch's
// but that cksum cannot confirm fails the staging, whose cleanup gives it
// back to the patch: a success without its list would leave the only copy
// unlisted.
int CompleteInterruptedStaging(StagedArchive &staged) {
  char moved[kPathSize];
  Join(moved, volumePath, kMovedName);
  struct stat st{};
  if (lstat(moved, &st) != 0) return ArchiveMissing();
  if (!S_ISREG(st.st_mode)) {
    if (PatchListsArchive()) return ArchiveMissing();
    VLOG(LOG_ERR, "%s is not a regular file, left alone", moved);
    return 0;
  }
  const ArchiveMatch match = JudgeMovedArchive(moved);
  if (match == ArchiveMatch::kForeign) {
    VLOG(LOG_ERR, "%s is not this patch's archive", moved);
    return ArchiveMissing();
  }
  if (MovedArchiveListed(match, staged)) {
    if (match == ArchiveMatch::kProven) {
      snprintf(staged.path, sizeof staged.path, "%s", moved);
      staged.archive = VouchFor(st);
    }
    return 0;
  }
  switch (match) {
    case ArchiveMatch::kForeign:
      return ArchiveMissing();
    case ArchiveMatch::kUnconfirmed:
      VLOG(LOG_ERR, "%s has no list and cannot be confirmed as this patch's archive", moved);
      return -1;
    case ArchiveMatch::kProven:
      break;
  }
  VLOG(LOG_ERR, "%s was left without its list by an interrupted run: writing it", moved);
  snprintf(staged.path, sizeof staged.path, "%s", moved);
  staged.archive = VouchFor(st);
  // Whatever stands under the list's name is no list of root's that
  // verifies: the new one replaces it in one rename, never written into a
  // FIFO or through a link, a user's directory there moved aside whole.
  if (!WriteArchiveList(staged)) {
    VLOG(LOG_ERR, "Failed to write checksum of %s under %s", staged.path, volumePath);
    return -1;
  }
  return 0;
}

// A payload's move needs no room on the volume, but its record does, and
// the decompression may fill the volume: the moves are recorded before it,
// while there is room. Each move records itself again, which writes nothing
// when the record already names it.
void RecordPayloadMovesAhead() {
  for (const Payload &payload : kPayloads) {
    char source[kPathSize];
    Join(source, updaterDir, payload.source);
    const PatchFileKind kind = UPDTPatchFileKind(source);
    char fresh[kPathSize];
    if (kind == PatchFileKind::kRegular || kind == PatchFileKind::kDirectory)
      RecordBeforeMove(payload.source, payload.target, fresh);
  }
}

// 0 staged (or nothing to stage); -1 failed, with staged telling what
// this run put on the volume.
int StageArchive(const PatchVersionInfo &patch, StagedArchive &staged) {
  staged = {};
  char source[kPathSize];
  Join(source, updaterDir, kArchiveSource);
  const PatchFileKind kind = UPDTPatchFileKind(source);
  if (kind == PatchFileKind::kAbsent) return CompleteInterruptedStaging(staged);
  // xz would wait on it for ever; and an archive that is there but no file
  // is never "nothing to stage".
  if (kind == PatchFileKind::kOther) {
    VLOG(LOG_ERR, "%s is not a regular file", source);
    return -1;
  }
  if (!RemoveLeftovers()) return -1;

  const bool decompress = forceDecompress || RoomToDecompress(patch);
  if (decompress) RecordPayloadMovesAhead();
  if (decompress ? !Decompress(patch, staged) : !MoveArchive(staged)) return -1;
  if (!WriteArchiveList(staged)) {
    VLOG(LOG_ERR, "Failed to write checksum of %s under %s", staged.path, volumePath);
    return -1;
  }
  return 0;
}

// What this run moved out of the patch goes back there with the cleanup.
int StagingFailure() {
  UPDTCleanUpgradeFiles();
  VLOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
  return kExitStagingFailed;
}

// Each move is recorded on disk before it starts (a payload whose move
// cannot be recorded stays in the patch, logged as a failed move). What
// lies at a staged name by now is this patch's own, or another user's that
// the move takes the name from.
void MovePayloads() {
  for (const Payload &payload : kPayloads) {
    char source[kPathSize];
    Join(source, updaterDir, payload.source);
    const PatchFileKind kind = UPDTPatchFileKind(source);
    if (kind == PatchFileKind::kAbsent) continue;
    if (kind == PatchFileKind::kOther) {
      VLOG(LOG_ERR, "%s is not a regular file or directory, taken as absent", source);
      continue;
    }
    char target[kPathSize], fresh[kPathSize];
    Join(target, volumePath, payload.target);
    const char *name = payload.source;
    if (RecordBeforeMove(payload.source, payload.target, fresh) &&
        MoveObject(source, target, fresh,
                   [name](const struct stat &placed, bool renamed) { return RecordPlaced(name, placed, renamed); })) {
      continue;
    }
    VLOG(LOG_ERR, "mv %s to %s/%s fail.", payload.source, volumePath, payload.target);
  }
}

// A payload (or the archive) that a run of this patch moved, or that the
// patch's own list names, must be somewhere this run can stage it from:
// in the patch, or staged on this run's volume (a kept copy there is
// staged again). A run must not end as a success without it.
bool PayloadsAccountedFor() {
  struct Item {
    const char *source;
    const char *target;
  };
  const Item items[] = {{kArchiveSource, kMovedName},
                        {kPayloads[0].source, kPayloads[0].target},
                        {kPayloads[1].source, kPayloads[1].target},
                        {kPayloads[2].source, kPayloads[2].target}};
  bool all = true;
  for (const Item &item : items) {
    char source[kPathSize], staged[kPathSize];
    Join(source, updaterDir, item.source);
    Join(staged, volumePath, item.target);
    if (UPDTPatchFileKind(source) != PatchFileKind::kAbsent) continue;
    const RecordedMove recorded = MoveRecordedFor(item.source);
    if (!recorded.known && !PatchListsName(item.source)) continue;
    if (recorded.kept && recorded.onThisVolume) continue;
    // Whatever stands at the archive's name is judged by its own rules.
    struct stat st{};
    if (strcmp(item.source, kArchiveSource) == 0 ? lstat(staged, &st) == 0
                                      : ProveMove(item.source, staged) == Proof::kProven) {
      continue;
    }
    VLOG(LOG_ERR, "%s of this patch is neither in the patch nor staged on %s", item.source, volumePath);
    if (recorded.known && !recorded.onThisVolume) VLOG(LOG_ERR, "it lies on %s", recorded.volume);
    all = false;
  }
  return all;
}

// Every tree of the patch that is to move can be walked to its end: one
// deeper than any tree is walked would fail its flush after the move.
bool PayloadsMeasurable() {
  for (const Payload &payload : kPayloads) {
    if (!payload.tree) continue;
    char source[kPathSize];
    Join(source, updaterDir, payload.source);
    vexa::UniqueFd dir(open(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    long long size = 0, count = 0;
    if (dir && !MeasureTree(dir.get(), source, size, count)) return false;
  }
  return true;
}

}  // namespace

namespace {

// What this run made or accepted at path, when it still stands there.
bool SyncVouched(const char *path, const Vouched &vouched) {
  struct stat st{};
  if (!vouched.known || lstat(path, &st) != 0 || st.st_dev != vouched.dev || st.st_ino != vouched.ino) return true;
  return SyncSeen(path, st);
}

// A payload the record names as placed on this volume, by its identity.
// One that cannot be told this patch's or not (a tree that cannot be
// walked) cannot be flushed whole either.
bool SyncProvenPayload(const Payload &payload) {
  char path[kPathSize];
  Join(path, volumePath, payload.target);
  struct stat st{};
  if (lstat(path, &st) != 0) return true;
  switch (ProveMove(payload.source, path)) {
    case Proof::kProven:
      return SyncSeen(path, st);
    case Proof::kDisproven:
      return true;
    case Proof::kUnknown:
      break;
  }
  VLOG(LOG_ERR, "%s cannot be told this patch's %s or not, not flushed", path, payload.source);
  return false;
}

// The staged archive, its list and the moved payloads reach the disk
// before the run may report success: a power cut after the success end,
// when the backup is gone, must not find a torn archive. Only what this
// run or the record vouches for is opened: whatever a user put at another
// staged name is never entered, walked or waited on, and fails nothing.
// The volume's directory goes last, for the names the moves gave them.
bool FlushStaged(const StagedArchive &staged) {
  if (!SyncVouched(staged.path, staged.archive) || !SyncVouched(staged.list, staged.listFile)) return false;
  for (const Payload &payload : kPayloads)
    if (!SyncProvenPayload(payload)) return false;
  return SyncDirectory(volumePath);
}

}  // namespace

int UPDTDecompressionProgress(int64_t size, int64_t extractsize) {
  if (extractsize <= 0) return 0;
  // Capped before it becomes an int: a file far larger than announced
  // must not wrap into a negative value.
  const int64_t percent = std::min((size / 1024 * 100) / extractsize, kPercentCap);
  return static_cast<int>(static_cast<double>(static_cast<int>(percent)) * kProgressScale);
}

int UPDTPostAction(const PatchVersionInfo &patch) {
  UPDTSetProgress(kStageCopy, 0);
  if (!smallUpdate && !groupUpdate) {
    // A copy that a move back left half made when the power went, and a
    // move that a run left half done.
    RemoveStaleCopies();
    if (SettleInterruptedMoves() != Settling::kSettled || !PayloadsMeasurable()) return StagingFailure();
    // A copy that an earlier rollback could not give back is given back
    // now, before the recovery copy lists the patch.
    ReturnKeptCopies();
    if (!VLIBCConfIsUsbNook() && UPDTRecoveryCopy() == kExitRecoveryCopyFailed) return kExitRecoveryCopyFailed;
    // Made while there is room: a later rollback may need it.
    if (!ReadyKeptDirectory()) VLOG(LOG_ERR, "no kept directory on %s", volumePath);
    if (!PlaceKeptCopies() || !PayloadsAccountedFor()) return StagingFailure();
    StagedArchive staged{};
    if (StageArchive(patch, staged) != 0) return StagingFailure();
    UPDTSetProgress(kStageCopy, 70);
    // A run that cannot clear another patch's payload away must not report
    // success with it staged beside this patch's archive.
    if (!RemoveUnprovenPayloads()) return StagingFailure();
    MovePayloads();
    RemoveKeptDirectoryIfEmpty();
    if (!FlushStaged(staged)) return StagingFailure();
  }
  UPDTSetProgress(kStageCopy, 100);
  VLOG(LOG_ERR, "==== Finish updater post-action ====");
  return 0;
}
