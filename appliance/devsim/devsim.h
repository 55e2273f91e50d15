// Test side of the device simulator (devsim.c): makes the BIOS device and
// flash devices exist inside the appliance and reads back what the code
// under test asked of them. Use only inside an appliance.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace devsim {

// The answer of a flash device to MEMGETINFO.
struct MtdInfo {
  uint8_t type = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t erasesize = 0;
  uint32_t writesize = 0;
  uint32_t oobsize = 0;
};

// A request that the device refuses with error.
struct Failure {
  unsigned long request;
  int error;
};

// Switches the simulator on (nothing simulated exists yet) and forgets the
// requests recorded so far. Aborts unless the simulator is loaded.
void Enable();
// "/dev/vexabios" exists; openError != 0 makes every open fail with it.
void AddBios(const std::vector<Failure> &failures = {}, int openError = 0);
// The BIOS device (added before) answers request by writing bytes back into
// its record, as the driver does for a read-and-write request.
void AddBiosReply(unsigned long request, const std::vector<uint8_t> &bytes);
// "/dev/mtd<n>" exists (n 0..7) and answers MEMGETINFO with info.
void AddMtd(int n, const MtdInfo &info, const std::vector<Failure> &failures = {},
            int openError = 0);

struct Request {
  std::string op;  // "open", "ioctl" or "close"
  std::string path;
  unsigned long request = 0;   // ioctl: the request; open: the flags
  std::vector<uint8_t> bytes;  // ioctl: the argument as sent
};
std::vector<Request> Requests();

}  // namespace devsim
