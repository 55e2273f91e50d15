// Checksum lists ("checksum.vexa") of a directory that holds one file of
// each kind an entry can name. The list runs its course through cksum, the
// sample and the scratch file "/tmp/cksum.tmp", so this harness runs only in
// its private view of /tmp (see vexa_fuzz::Isolate); before the first input
// it makes sure that the stand-in answers, so that no input is judged by a
// cksum that cannot run.
//
// An entry with a negative sample field has its position drawn with
// random(), so the same list may be accepted under one draw and not under
// another. The generator is seeded alike before both calls, and a list that
// names nothing outside the directory must then get the same answer twice.
// One that reaches out through ".." may name files that change between the
// calls (the host's, /proc), so only its result is checked.
//
// Input: one byte, the flag (bit 0) and the seed (the rest), then the
// list's text.
//
// fuzz-covers: VEXACksumFileListCheck VEXACksumFileSampleGet VEXACksumResultCompare
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

void MakeDirectory() {
  const std::string dir(vexa_fuzz::ScratchDir());
  vexa_fuzz::WriteWhole(dir + "/zImage", "kernel bytes of some length");
  vexa_fuzz::WriteWhole(dir + "/empty", "");
  mkdir((dir + "/boot").c_str(), 0755);
  vexa_fuzz::WriteWhole(dir + "/boot/grub.conf", "default=0\n");
  mkfifo((dir + "/fifo").c_str(), 0644);
  symlink("zImage", (dir + "/link").c_str());
}

// A list of the empty file alone is accepted only when "/usr/bin/cksum -o 3"
// ran and printed the CRC of no bytes: without the stand-in every input
// would end at the program and reach nothing behind it.
void ExpectStandInAnswers() {
  const std::string dir = vexa_fuzz::ScratchPath("canary");
  mkdir(dir.c_str(), 0755);
  vexa_fuzz::WriteWhole(dir + "/empty", "");
  vexa_fuzz::WriteWhole(dir + "/checksum.vexa", "4294967295 0 empty 0 2767\n");
  const int rc = VEXACksumFileListCheck(dir.c_str(), 0);
  FUZZ_CHECK(rc == 0, "the list of an empty file gave 0x%04X: the cksum stand-in does not answer", rc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();
  MakeDirectory();
  ExpectStandInAnswers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::RestartAfterAlarm();
  vexa_fuzz::Input input(data, size);
  const uint8_t head = input.Byte();
  const int flag = head & 1;
  const unsigned seed = head >> 1;
  const std::string list = input.Rest();
  const std::string dir(vexa_fuzz::ScratchDir());
  vexa_fuzz::WriteWhole(dir + "/checksum.vexa", list);

  srandom(seed);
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
  if (list.find("..") != std::string::npos) return 0;
  srandom(seed);
  const int again = VEXACksumFileListCheck(dir.c_str(), flag);
  FUZZ_CHECK(again == rc, "0x%04X, then 0x%04X for the same list and draw", rc, again);
  return 0;
}
