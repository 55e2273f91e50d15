/*
 * Runs an updater invocation up to the run driver. UPDTMain resets the settings, records the boot
 * facts and start lines, and parses the options with getopt into the settings globals. It then
 * checks for a network install and calls UPDTRunDriver with the original arguments. Options apply
 * in command-line order, so each of -v, -r and -d replaces the volume set before it, starting from
 * /volume1. -h, -f, -b and any option error stop parsing at once, and their exit code ends the
 * invocation.
 */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string_view>

#include "cli/cli.h"
#include "report/report.h"
#include "run/run.h"
#include "settings/settings.h"
#include "units/factory/factory.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vlibc.h"

VEXA_SOURCE("updater")

namespace {

// v, r, d, a, f, b, k and l take an argument; h, g, x, s and p do not.
constexpr char kOptionString[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr char kDefaultVolume[] = "/volume1";
constexpr char kDefaultLanguage[] = "enu";
// On eMMC-boot systems a group update stages on /tmp instead of a volume.
constexpr char kEmmcGroupVolume[] = "/tmp";
constexpr char kEmmcBootKey[] = "support_emmc_boot";
// The network installer runs without an initial ramdisk mounted here.
constexpr char kInitrd[] = "/initrd";
constexpr char kNcqScript[] = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";

constexpr char kBanner[] = "NXO operating system updater";
constexpr std::string_view kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

void PrintUsage() {
  printf("%s\n", kBanner);
  for (std::string_view line : kUsage) {
    // Printing with %.*s and the view's size does not need a terminator.
    printf("%.*s\n", static_cast<int>(line.size()), line.data());
  }
  fflush(stdout);
}

// -f and -b work in the given directory. 3 when it cannot be entered.
int EnterDirectory(const char *dir) {
  // chdir enters the stored updaterDir rather than dir, so the setting and the working directory
  // agree.
  UPDTSetUpdaterDir(dir);
  if (chdir(updaterDir) != 0) {
    VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", errno, strerror(errno));
    return kExitChdirFailed;
  }
  return kExitSuccess;
}

int AnswerFactory(const char *dir) {
  // groupVerifyFailed is not read after the call; only the update's return value becomes the exit
  // code.
  if (const int entered = EnterDirectory(dir); entered != kExitSuccess) return entered;
  int groupVerifyFailed = 0;
  return VEXAFactoryUpdate(&groupVerifyFailed);
}

int AnswerBios(const char *dir) {
  if (const int entered = EnterDirectory(dir); entered != kExitSuccess) return entered;
  return VEXABiosUpdate();
}

int OptionError() {
  UPDTSetProgress(kStageArguments, kOptionErrorProgress);
  return kExitOptionError;
}

}  // namespace

// Must run before UPDTParseOptions: the -g case reads emmcBootSupported, and the options overwrite
// the default volume and language set here.
void UPDTStartUp() {
  UPDTSettingsReset();
  hasBootPartitions = VEXABootPartitionsExist();
  emmcBootSupported = VLIBCConfKeyIsYes(kEmmcBootKey);
  VLOG(LOG_ERR, "Start of the updater...");
  UPDTWriteLog("Start of the update...");
  UPDTSetVolumePath(kDefaultVolume);
  UPDTSetLanguageCode(kDefaultLanguage);
}

int UPDTParseOptions(int argc, char **argv, int *exitCode) {
  // A fresh scan of this argument vector, also when a process parses twice.
  optind = 0;
  int option;
  while ((option = getopt(argc, argv, kOptionString)) != -1) {
    switch (option) {
      case 'h':
        PrintUsage();
        *exitCode = kExitSuccess;
        return 1;
      case 'g':
        groupUpdate = 1;
        // On eMMC-boot systems -g moves the volume to /tmp; a later -v, -r or -d replaces it
        // again.
        if (emmcBootSupported) UPDTSetVolumePath(kEmmcGroupVolume);
        break;
      case 'x':
        forceDecompress = 1;
        break;
      case 's':
        finalStage = kStageReadyS;
        break;
      case 'p':
        UPDTSetProgramPath(argv[0]);
        softCheck = 1;
        break;
      case 'v':
        UPDTSetVolumePath(optarg);
        break;
      case 'r':
        UPDTSetVolumePath(optarg);
        smallUpdate = 1;
        break;
      case 'd':
        UPDTSetVolumePath(optarg);
        diskCheck = 1;
        break;
      case 'a':
        UPDTSetRecoverRoot(optarg);
        recoverCheck = 1;
        break;
      case 'f':
        *exitCode = AnswerFactory(optarg);
        // -f ends parsing at once, so options after it are never read.
        return 1;
      case 'b':
        *exitCode = AnswerBios(optarg);
        return 1;
      case 'k':
        // Only exactly pre or post is accepted; giving -k twice can set both flags.
        if (strcmp(optarg, "pre") == 0) {
          hookPre = 1;
        } else if (strcmp(optarg, "post") == 0) {
          hookPost = 1;
        } else {
          VLOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
          *exitCode = OptionError();
          return 1;
        }
        break;
      case 'l':
        UPDTSetLanguageCode(optarg);
        break;
      // getopt returns '?' both for an unknown letter and for a missing argument, so this log
      // shows [?] rather than the letter the user typed.
      default:
        // getopt has told the user on standard error already.
        VLOG(LOG_ERR, "updater: invalid option [%c]", option);
        *exitCode = OptionError();
        return 1;
    }
  }
  return 0;
}

void UPDTDetectNetInstall() {
  // The check below reads netInstall itself, so a flag that is already set also runs the script
  // even when /initrd exists.
  if (access(kInitrd, F_OK) != 0) netInstall = 1;
  if (!netInstall) return;

  struct stat st;
  if (stat(kNcqScript, &st) != 0) return;
  // The installer's disks may misbehave with NCQ; its failure changes nothing.
  const int status = system(kNcqScript);
  // system gives -1 when no shell could start. Only a normal exit with code 0 is logged, and any
  // other outcome is passed over.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    VLOG(LOG_ERR, "Disable NCQ done");
  }
}

int UPDTMain(int argc, char **argv) {
  UPDTStartUp();
  int exitCode = kExitSuccess;
  // An answered option returns before net-install detection and the run driver, so -h, -f and -b
  // never run the NCQ script.
  if (UPDTParseOptions(argc, argv, &exitCode)) return exitCode;
  UPDTDetectNetInstall();
  return UPDTRunDriver(argc, argv);
}
