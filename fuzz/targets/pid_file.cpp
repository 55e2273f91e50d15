// PID files against the conversion they are read with: blanks, an optional
// sign and decimal digits, wrapped into an int. Input: the file's content.
//
// fuzz-covers: VLIBCPidFileRead
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vlibc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // scratch files in a private /tmp
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string content(reinterpret_cast<const char *>(data), size);
  const std::string path = vexa_fuzz::ScratchPath("brixd.pid");
  vexa_fuzz::WriteWhole(path, content);

  const std::string text = vexa_fuzz::CString(content);
  char *end = nullptr;
  errno = 0;
  const unsigned long number = strtoul(text.c_str(), &end, 10);
  const int expected = end == text.c_str() ? 0 : static_cast<int>(static_cast<unsigned>(number));

  VLIBCErrSet(0, nullptr, 0);
  const int got = VLIBCPidFileRead(path.c_str());
  FUZZ_CHECK(got == expected, "read %d, model %d", got, expected);
  FUZZ_CHECK(VLIBCErrGet() == 0, "the error record was touched");
  return 0;
}
