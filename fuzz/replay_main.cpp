// Runs a fuzz harness once over every input it is given, files or
// directories of files (in name order), without libFuzzer: the seed corpus
// is replayed this way in every test run. Exits 0 when every input ran and
// there was at least one; a harness that finds a fault aborts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  // Every input is read before the harness sets itself up: a harness may
  // give itself a private /tmp, which would hide inputs that lie below it.
  std::set<fs::path> names;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto &entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) names.insert(entry.path());
      }
    } else {
      names.insert(arg);
    }
  }
  std::vector<std::pair<fs::path, std::vector<char>>> inputs;
  for (const fs::path &name : names) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      fprintf(stderr, "cannot read %s\n", name.c_str());
      return 1;
    }
    inputs.emplace_back(name, std::vector<char>((std::istreambuf_iterator<char>(in)),
                                                std::istreambuf_iterator<char>()));
  }

  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto &[name, bytes] : inputs) {
    fprintf(stderr, "replaying %s (%zu bytes)\n", name.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  }
  fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
