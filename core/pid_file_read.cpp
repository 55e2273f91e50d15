#include <cstdio>

#include "vexa_owners.h"
#include "vlibc.h"

int VLIBCPidFileRead(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  vexa::UniqueFile fp(fopen(path, "r"));
  if (!fp) {
    return -1;
  }
  unsigned int pid = static_cast<unsigned int>(-1);
  if (fscanf(fp.get(), "%u\n", &pid) != 1) {
    return 0;
  }
  return static_cast<int>(pid);
}
