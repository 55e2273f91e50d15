#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "vexa_owners.h"
#include "vlibc.h"

int VLIBCPidFileRead(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  // A FIFO planted at the name would hold the reader up for as long as
  // nobody writes into it: open without waiting and read regular files only.
  vexa::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  vexa::UniqueFile fp(fdopen(fd.get(), "r"));
  if (!fp) {
    return -1;
  }
  fd.release();
  unsigned int pid = static_cast<unsigned int>(-1);
  if (fscanf(fp.get(), "%u\n", &pid) != 1) {
    return 0;
  }
  return static_cast<int>(pid);
}
