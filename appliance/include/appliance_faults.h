// Interrupting a run and judging what it left behind: a tool started in the
// background and ended from outside (a SIGKILL of the tool alone, or a
// simulated power cut of the whole appliance), kill instants from a fixed
// seed, programs and devices that fail on purpose, and the checks that
// nothing was lost. Like appliance.h, every function reports a problem of
// the appliance itself as a fatal gtest failure and ends the test by
// throwing; what it finds about the tool's work is returned, not asserted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace appliance {

// ---------------------------------------------------------------------------
// A run in the background

// A program started in its own process group, its output collected in a
// file; the object kills and reaps what is left of it when it goes.
class BackgroundRun {
 public:
  explicit BackgroundRun(const std::vector<std::string> &argv, const std::string &cwd = "/",
                         bool holdFlushes = false);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun &) = delete;
  BackgroundRun &operator=(const BackgroundRun &) = delete;

  pid_t pid() const { return pid_; }
  // Milliseconds since the start.
  int64_t ElapsedMs() const;
  // Whether the program itself has not ended yet (reaps it when it has).
  bool Running();
  // Waits for the end of the program; its exit code, or 128 + the signal.
  // A run still going after timeoutMs is a failure of the test.
  int Wait(int timeoutMs = 110000);
  // What it wrote on its standard output and error so far.
  std::string Output() const;

  // SIGKILL to the program alone: whatever it started goes on, its mounts
  // and the install flag stay as they are. Returns once it is reaped.
  void KillTool();
  // Waits until no process of the run's group is left (what the program
  // started goes on after a KillTool until it ends by itself); false when
  // some still run after timeoutMs.
  bool WaitGroupGone(int timeoutMs = 30000);

  // Started with holdFlushes, the program and whatever it starts stop at
  // the start of each call of sync, syncfs, fsync or fdatasync until the
  // test lets that call go on: a power cut can come at the very instant
  // before a flush. WaitForFlush waits until a call is held (false when the
  // program ended first or timeoutMs passed); ContinueFlush lets it go on.
  bool WaitForFlush(int timeoutMs = 60000);
  void ContinueFlush();

  // The call held now: its name ("sync", "syncfs", "fsync", "fdatasync"),
  // the process that made it and, for a call on a descriptor, the path that
  // the descriptor names (as /proc/<pid>/fd shows it; empty for sync or when
  // the caller went meanwhile). Valid until the call is let go or failed.
  struct Flush {
    std::string call;
    pid_t pid = -1;
    std::string path;
  };
  const Flush &HeldFlush() const { return held_; }
  // Ends the held call at once with -1 and errno set to error, as a disk
  // that cannot write its data back would: the flush never reaches the
  // kernel.
  void FailFlush(int error);

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // exit code or 128 + signal once reaped
  int64_t startMs_ = 0;
  std::string outputPath_;
  int flushes_ = -1;          // the listener of the held flushes
  uint64_t heldFlush_ = 0;    // the id of the call held, 0 for none
  Flush held_;
};

// The appliance loses power: every process but the appliance's own first
// process, the calling test and its ancestors is killed; each disk (both
// boot partitions and every block device mounted somewhere) is taken as its
// backing store holds it at that instant, past every cache. Then the boot
// partitions' mounts at "/tmp/bootmnt" and everything mounted at or below
// "/tmpRoot" go, the other mounts of disks (a volume) are made again, and
// every disk gets back the image taken: whatever sat only in a file
// system's cache is lost, as on real hardware (a file written but not
// flushed is gone or torn; an unjournaled file system may show a rename
// before the data renamed). The boot semaphore is removed (the next user
// creates it free) and "/proc/sys/kernel/vexa_install_flag" reads "0"
// again. /tmp and tmpfs volumes are memory here and keep their files.
// The kernel is shared with the host: a sync(2) on the host writes every
// cache back whenever it comes, so a test that depends on a loss sees it
// only when no such sync came in between.
// A BackgroundRun killed this way is reaped by its own Wait or destructor.
void PowerCut();

// How a run is ended from outside.
enum class Ending { kToolKilled, kPowerCut };
const char *EndingName(Ending ending);  // "tool killed", "power cut"
// Ends the run the given way (and reaps the tool).
void End(BackgroundRun &run, Ending ending);

// ---------------------------------------------------------------------------
// Progress and kill points

inline constexpr const char *kProgressFile = "/tmp/update.progress";

// The progress file's text; empty when there is none.
std::string ReadProgress();
// Whether text is a stage letter, a colon, a signed decimal of at most 11
// characters, a colon and nothing but blanks after it.
bool ProgressParses(const std::string &text);

// A point of a run named by its progress: the stage letter, and the value
// when one is given.
struct ProgressPoint {
  char stage;
  std::optional<int> value;
  std::string Name() const;  // "P", "P:60"
};
// The stage boundaries of a full run: its first 'A' (the boot stage
// starts), 'P' 0, 'P' 60 (the verification pause), 'C' 0 (the staging
// starts), 'C' 70 (the archive is staged) and 'R' (the end).
std::vector<ProgressPoint> StageBoundaries();

// Whether a progress text shows the point or a later one: a later stage
// (A, P, C, then R or S), or the same stage at the value or above it, or
// the stage's failure (a negative value).
bool ProgressReached(const std::string &text, const ProgressPoint &point);

// Watches the progress file (every half millisecond) until it shows the
// point or a later one (texts written a moment apart, like 'A' 10 and 'P' 0,
// may pass unseen); false when the run ended or timeoutMs passed first. The
// text seen is stored in *seen when given.
bool WaitForProgress(BackgroundRun &run, const ProgressPoint &point, int timeoutMs = 60000,
                     std::string *seen = nullptr);

// count instants in [0, spanMs) drawn from seed, one in each of count
// equal slices of the span, so that they spread over it; the same seed
// always gives the same instants, on every machine.
std::vector<int> SpreadInstants(uint32_t seed, int count, int spanMs);

// ---------------------------------------------------------------------------
// Faults

// Replaces the program at path by a recording stub that exits with
// exitCode, keeping the original aside; RepairProgram puts it back.
void BreakProgram(const std::string &path, int exitCode = 1);
void RepairProgram(const std::string &path);

// A device node taken away and later put back as it was.
struct DeviceNode {
  std::string path;
  mode_t mode = 0;
  dev_t rdev = 0;
};
DeviceNode RemoveDevice(const std::string &path);
void RestoreDevice(const DeviceNode &node);

// ---------------------------------------------------------------------------
// What a run left behind

// The files at the top of a boot partition, name -> content.
using BootFiles = std::map<std::string, std::string>;
// Reads /dev/vexaboot<n> through a private mount point (without the boot
// lock; the partition may be mounted at "/tmp/bootmnt" meanwhile).
BootFiles ReadBootPartition(int n = 2);

struct BootState {
  bool verifies = false;       // the list verifies (VEXACksumDirCheck)
  bool asBefore = false;       // every file of the old set there unchanged
  std::vector<std::string> added;  // files the old set did not have
  bool backupPresent = false;  // "<volume>/vexab@ckup" exists
  // Every file of the old set is, byte for byte, either in the backup or
  // still on the partition.
  bool oldRecoverable = false;
  std::vector<std::string> missing;  // old files found in neither place
  // Nothing lost: a set that verifies, or the old set recoverable.
  bool NothingLost() const { return verifies || oldRecoverable; }
  // "new set verifies", "old set", "old set in backup", "LOST: ...", each
  // with " (+added files)" when the partition holds files the old set did
  // not, and ", backup kept" when the backup directory is left.
  std::string Describe() const;
};
// Judges boot partition 2 against the set it held before the run. The
// cksum stand-in's fault count is cleared first: the check must see the
// truth.
BootState InspectBoot(const BootFiles &before, const std::string &volume);

struct StagedState {
  std::string archive;      // "VexaUpgrade.tar", "VexaUpgrade.tar.gz" or ""
  bool listPresent = false;  // "<volume>/checksum.vexa"
  bool listVerifies = false;
  bool listNamesArchive = false;  // the list's one line names the archive
  // An archive with a list that names it and verifies, or no archive.
  bool Agree() const { return archive.empty() || (listPresent && listVerifies && listNamesArchive); }
  std::string Describe() const;  // "VexaUpgrade.tar with its list", ...
};
// The staged archive on the volume and its list (the cksum fault count is
// cleared first).
StagedState InspectStaged(const std::string &volume);

// ---------------------------------------------------------------------------
// The fault matrix

struct MatrixRow {
  std::string fault;
  int exitCode = 0;
  std::string progress;  // the last progress text, trimmed
  std::string stateAfter;
  std::string rerun;  // e.g. "0, new set verifies, staged agrees"
};
// Prints the row to the test log (standard output), under a header, as a
// line starting with "| " and the fault, so that the rows of every case can
// be gathered from the log with grep "^| ".
void PrintMatrixRow(const MatrixRow &row);

}  // namespace appliance
