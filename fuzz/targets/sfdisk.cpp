// Rows of "/sbin/sfdisk -l -uS": the partition's size, start and id from the
// first line the program prints. Inside the harness's private view a
// stand-in prints the input (see vexa_fuzz::Isolate). Input: the output.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

constexpr char kOutput[] = "/tmp/sfdisk.out";
bool gReady = false;

// "/sbin" gets a tmpfs of its own holding a script that prints kOutput.
bool InstallStandIn() {
  if (mount("vexa-fuzz-sbin", "/sbin", "tmpfs", 0, "size=1m,mode=0755") != 0) return false;
  vexa_fuzz::WriteWhole("/sbin/sfdisk", std::string("#!/bin/sh\nexec /bin/cat ") + kOutput + "\n");
  return chmod("/sbin/sfdisk", 0755) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gReady = vexa_fuzz::Isolate() && InstallStandIn();
  if (!gReady) fprintf(stderr, "sfdisk rows: no private /sbin (needs root); inputs are not run\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!gReady) return 0;
  vexa_fuzz::WriteWhole(kOutput, std::string(reinterpret_cast<const char *>(data), size));
  uint64_t start = 77;
  uint64_t id = 77;
  const int64_t sectors = RCPartitionConfigs(5, "/dev/sda", &start, &id);
  if (sectors == -1 && start == 77 && id == 77) return 0;
  // A row was taken: there was a first line with at least six fields.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string line =
      text.substr(0, std::min(text.find_first_of(std::string("\n\0", 2)), size_t{255}));
  // A blank at the start leaves the first field empty.
  size_t fields = !line.empty() && (line[0] == ' ' || line[0] == '\t') ? 1 : 0;
  bool inField = false;
  for (char c : line) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank && !inField) ++fields;
    inField = !blank;
  }
  FUZZ_CHECK(fields >= 5, "a row of %zu fields was taken", fields);
  return 0;
}
