// Checksum lists ("checksum.vexa") of a directory that holds one file of
// each kind an entry can name. The list runs its course through cksum, the
// sample and the scratch file "/tmp/cksum.tmp", so this harness runs only in
// its private view of /tmp (see vexa_fuzz::Isolate). Input: the flag, then
// the list's text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

bool gReady = false;

void MakeDirectory() {
  const std::string dir(vexa_fuzz::ScratchDir());
  vexa_fuzz::WriteWhole(dir + "/zImage", "kernel bytes of some length");
  vexa_fuzz::WriteWhole(dir + "/empty", "");
  mkdir((dir + "/boot").c_str(), 0755);
  vexa_fuzz::WriteWhole(dir + "/boot/grub.conf", "default=0\n");
  mkfifo((dir + "/fifo").c_str(), 0644);
  symlink("zImage", (dir + "/link").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gReady = vexa_fuzz::Isolate();
  if (!gReady) {
    fprintf(stderr, "checksum lists: no private /tmp (needs root); inputs are not run\n");
    return 0;
  }
  MakeDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!gReady) return 0;
  vexa_fuzz::Input input(data, size);
  const int flag = input.Byte() & 1;
  const std::string dir(vexa_fuzz::ScratchDir());
  vexa_fuzz::WriteWhole(dir + "/checksum.vexa", input.Rest());

  const int rc = VEXACksumFileListCheck(dir.c_str(), flag);
  switch (rc) {
    case 0:
    case VLIBC_ERR_OPEN_FAILED:
    case VLIBC_ERR_READ_FAILED:
    case VLIBC_ERR_SEEK_FAILED:
    case VLIBC_ERR_STAT_FAILED:
    case VLIBC_ERR_WRITE_FAILED:
    case VLIBC_ERR_BAD_OFFSET:
    case VLIBC_ERR_CHECKSUM_MISMATCH:
    case VLIBC_ERR_SYSTEM:
      break;
    default:
      FUZZ_CHECK(false, "result 0x%04X", rc);
  }
  // A list the check accepts has a line for a file and is accepted again.
  if (rc == 0) FUZZ_CHECK(VEXACksumFileListCheck(dir.c_str(), flag) == 0, "not accepted twice");
  return 0;
}
