// Rows of "/sbin/sfdisk -l -uS": the partition's size, start and id from the
// first line the program prints. Inside the harness's private view a
// stand-in prints the input (see vexa_fuzz::Isolate); before the first
// input it makes sure that a known row is read through it. Input: the
// output.
//
// fuzz-covers: RCPartitionConfigs
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

constexpr char kOutput[] = "/tmp/sfdisk.out";

// "/sbin" gets a tmpfs of its own holding a script that prints kOutput.
void InstallStandIn() {
  if (mount("vexa-fuzz-sbin", "/sbin", "tmpfs", 0, "size=1m,mode=0755") != 0) {
    vexa_fuzz::IsolationFailed("a tmpfs on /sbin");
  }
  vexa_fuzz::WriteWhole("/sbin/sfdisk", std::string("#!/bin/sh\nexec /bin/cat ") + kOutput + "\n");
  if (chmod("/sbin/sfdisk", 0755) != 0) vexa_fuzz::IsolationFailed("the sfdisk stand-in");
}

// Without the stand-in every input would end where the program is started.
void ExpectStandInAnswers() {
  vexa_fuzz::WriteWhole(kOutput, "/dev/sda1   2048 4982527 4980480 fd Linux raid autodetect\n");
  uint64_t start = 0;
  uint64_t id = 0;
  const int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
  FUZZ_CHECK(sectors == 4980480 && start == 2048 && id == 0xfd,
             "a known row gave %lld sectors from %llu, id 0x%llx: the sfdisk stand-in does not answer",
             static_cast<long long>(sectors), static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(id));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();
  InstallStandIn();
  ExpectStandInAnswers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::RestartAfterAlarm();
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
