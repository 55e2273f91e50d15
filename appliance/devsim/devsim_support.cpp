/*
 * Passes the test's wishes to the simulator through text files in /run/vexa-devsim and reads its
 * log back. Each Add call writes one file per device with one line per item ("info", "fail-open",
 * "fail", "reply"), and Requests() parses the "requests" file line by line. Enable() must come
 * first, since it checks the simulator, creates the directory and empties the log. AddBios()
 * truncates "vexabios" and AddBiosReply() appends to it, so replies must be added after AddBios().
 */
#include "devsim.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>

// Declared by the simulator library; Enable() aborts unless it answers 1.
extern "C" int VexaDevsimLoaded(void);

namespace devsim {

namespace {

constexpr char kStateDir[] = "/run/vexa-devsim";

// Replaces the whole file; a failed open or write shows in the stream state, and the test aborts
// rather than run against stale state.
void WriteState(const std::string &name, const std::string &text) {
  std::ofstream out(std::string(kStateDir) + "/" + name, std::ios::trunc);
  out << text;
  if (!out) {
    fprintf(stderr, "devsim: cannot write %s\n", name.c_str());
    abort();
  }
}

std::string FailureLines(const std::vector<Failure> &failures, int openError) {
  std::ostringstream text;
  if (openError != 0) text << "fail-open " << openError << "\n";
  for (const Failure &failure : failures) {
    // The request goes out in hex and the stream is set back to decimal for the error, so {0x1234,
    // 5} gives "fail 1234 5".
    text << "fail " << std::hex << failure.request << std::dec << " " << failure.error << "\n";
  }
  return text.str();
}

}  // namespace

void Enable() {
  if (VexaDevsimLoaded() != 1) abort();
  // The result of mkdir is ignored because the directory may exist from an earlier Enable(); the
  // stat below decides.
  mkdir(kStateDir, 0755);
  struct stat st{};
  if (stat(kStateDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "devsim: cannot create %s\n", kStateDir);
    abort();
  }
  WriteState("requests", "");
}

void AddBios(const std::vector<Failure> &failures, int openError) {
  WriteState("vexabios", FailureLines(failures, openError));
}

void AddBiosReply(unsigned long request, const std::vector<uint8_t> &bytes) {
  std::ofstream out(std::string(kStateDir) + "/vexabios", std::ios::app);
  out << "reply " << std::hex << request;
  out << " ";
  for (uint8_t byte : bytes) {
    // std::hex is still set from the request, and setw applies to one output only, so each byte
    // gets two hex digits: {0x0A, 0xFF} gives "0aff".
    out << std::setw(2) << std::setfill('0') << unsigned{byte};
  }
  out << "\n";
  if (!out) {
    fprintf(stderr, "devsim: cannot write vexabios\n");
    abort();
  }
}

void AddMtd(int n, const MtdInfo &info, const std::vector<Failure> &failures, int openError) {
  std::ostringstream text;
  // unsigned{} makes the uint8_t type print as a number, not as a character.
  text << "info " << unsigned{info.type} << " " << info.flags << " " << info.size << " "
       << info.erasesize << " " << info.writesize << " " << info.oobsize << "\n";
  WriteState("mtd" + std::to_string(n), text.str() + FailureLines(failures, openError));
}

std::vector<Request> Requests() {
  std::ifstream in(std::string(kStateDir) + "/requests");
  std::vector<Request> requests;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Request request;
    std::string hex;
    // Fields are op, path, request and argument; std::hex stays set for the request. A line with
    // no argument leaves bytes empty.
    fields >> request.op >> request.path >> std::hex >> request.request >> hex;
    // Takes two hex digits per byte; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      request.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace devsim
