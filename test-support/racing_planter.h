// A local user racing root for fixed names: child processes of another
// user, one a name, that plant, round after round, a link, a file, a FIFO and a
// directory at each name it is given, again and again for a moment (rewriting
// what a planted directory holds with its own bytes meanwhile) and removes
// it again, until it is stopped. It has no right but that user's: whatever
// root made its own at a name in a sticky directory stays out of its reach.
// The counts, in all and for each name, tell how hard it tried.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "child_status.h"

namespace vexa_test {

// The bytes of every file the planter writes: found anywhere root keeps
// its own bytes, they came from the planter.
inline constexpr char kPlantedBytes[] = "PLANTED BY ANOTHER USER\n";

struct PlantTarget {
  std::string name;                 // the fixed name
  std::string linkTo;               // where a planted link points
  std::vector<std::string> inside;  // what a planted directory holds
};

enum PlantKind { kPlantLink, kPlantFile, kPlantFifo, kPlantDirectory, kPlantKinds };
inline constexpr const char *kPlantKindNames[kPlantKinds] = {"link", "file", "FIFO", "directory"};

// The kind of object a mode is, named as the planter's kinds are ("other"
// for one the planter never makes): what a test says it found at a name.
inline std::string KindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return kPlantKindNames[kPlantLink];
    case S_IFREG:
      return kPlantKindNames[kPlantFile];
    case S_IFIFO:
      return kPlantKindNames[kPlantFifo];
    case S_IFDIR:
      return kPlantKindNames[kPlantDirectory];
    default:
      return "other";
  }
}

struct PlantCounts {
  uint64_t rounds = 0;
  uint64_t made[kPlantKinds] = {};
  uint64_t taken = 0;     // the name was taken when a plant was tried
  uint64_t rewrites = 0;  // files rewritten inside a planted directory

  uint64_t Made() const {
    uint64_t all = 0;
    for (const uint64_t n : made) all += n;
    return all;
  }
  std::string Describe() const {
    std::string text = std::to_string(rounds) + " rounds, plants made:";
    for (int k = 0; k < kPlantKinds; ++k) {
      text += std::string(" ") + kPlantKindNames[k] + " " + std::to_string(made[k]);
    }
    return text + ", name taken " + std::to_string(taken) + ", rewrites inside a planted directory " +
           std::to_string(rewrites);
  }
};

class RacingPlanter {
 public:
  RacingPlanter(std::vector<PlantTarget> targets, uid_t uid) : targets_(std::move(targets)) {
    mappedSize_ = CountersOffset() + targets_.size() * sizeof(Counters);
    void *mapped = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    shared_ = new (mapped) Shared();
    counters_ = new (static_cast<char *>(mapped) + CountersOffset()) Counters[targets_.size()];
    // One process a name: each name freed by root is planted again within
    // a few microseconds, as by a user who races for that name alone.
    for (size_t i = 0; i < targets_.size(); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (!BecomeUser(uid)) _exit(2);
        umask(0);
        Loop(targets_[i], uid, counters_[i]);
        _exit(0);
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  RacingPlanter(const RacingPlanter &) = delete;
  RacingPlanter &operator=(const RacingPlanter &) = delete;
  ~RacingPlanter() {
    Stop();
    if (shared_ != nullptr) munmap(shared_, mappedSize_);
  }

  bool Started() const { return !pids_.empty() && pids_.size() == targets_.size(); }

  // Waits until the planter has been round every kind at every name this
  // often, so that a run started now meets plants from its first step.
  bool WaitRounds(uint64_t rounds) {
    for (int waited = 0; Started() && waited < 10000; ++waited) {
      bool all = true;
      for (size_t i = 0; i < targets_.size(); ++i) all = all && counters_[i].rounds.load() > rounds;
      if (all) return true;
      usleep(1000);
    }
    return false;
  }

  // Ends the planter once its round is done; its counts. What it planted
  // last may still stand at a name that root did not take.
  PlantCounts Stop() {
    if (!pids_.empty()) {
      shared_->stop.store(true);
      exitCode_ = 0;
      for (const pid_t pid : pids_) {
        const int code = WaitExitCode(pid);
        if (code != 0) exitCode_ = code;
      }
      pids_.clear();
    }
    return Snapshot();
  }

  // The counts so far, at all names together.
  PlantCounts Snapshot() const {
    PlantCounts counts;
    for (const auto &[name, at] : PerName()) {
      counts.rounds += at.rounds;
      for (int k = 0; k < kPlantKinds; ++k) counts.made[k] += at.made[k];
      counts.taken += at.taken;
      counts.rewrites += at.rewrites;
    }
    return counts;
  }
  // The counts so far at each name, in the order the names were given.
  std::vector<std::pair<std::string, PlantCounts>> PerName() const {
    std::vector<std::pair<std::string, PlantCounts>> counts;
    if (counters_ == nullptr) return counts;
    for (size_t i = 0; i < targets_.size(); ++i) {
      PlantCounts at;
      at.rounds = counters_[i].rounds.load();
      for (int k = 0; k < kPlantKinds; ++k) at.made[k] = counters_[i].made[k].load();
      at.taken = counters_[i].taken.load();
      at.rewrites = counters_[i].rewrites.load();
      counts.emplace_back(targets_[i].name, at);
    }
    return counts;
  }
  // 0 when every planter process ran as asked and ended when stopped.
  int ExitCode() const { return exitCode_; }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
  };
  // One a name, written by that name's process only; they follow Shared
  // in the same mapping.
  struct Counters {
    std::atomic<uint64_t> rounds{0};
    std::atomic<uint64_t> made[kPlantKinds]{};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> rewrites{0};
  };
  static constexpr size_t CountersOffset() {
    return (sizeof(Shared) + alignof(Counters) - 1) / alignof(Counters) * alignof(Counters);
  }

  static bool Mine(const std::string &path, uid_t uid, bool directory) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == uid && S_ISDIR(st.st_mode) == directory;
  }

  static bool WriteBytes(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = write(fd, kPlantedBytes, sizeof kPlantedBytes - 1) ==
                         static_cast<ssize_t>(sizeof kPlantedBytes - 1);
    close(fd);
    return written;
  }

  bool Plant(const PlantTarget &target, int kind) {
    const char *name = target.name.c_str();
    switch (kind) {
      case kPlantLink:
        return symlink(target.linkTo.c_str(), name) == 0;
      case kPlantFile:
        return WriteBytes(target.name);
      case kPlantFifo:
        return mkfifo(name, 0666) == 0;
      default:
        if (mkdir(name, 0777) != 0) return false;
        for (const std::string &inner : target.inside) WriteBytes(target.name + "/" + inner);
        return true;
    }
  }

  // Whatever stands in a directory of ours at the name gets our bytes
  // again, root's files included: the directory is ours to change.
  static void Rewrite(const PlantTarget &target, uid_t uid, Counters &counters) {
    if (!Mine(target.name, uid, true)) return;
    for (const std::string &inner : target.inside) {
      const std::string fresh = target.name + "/.planter";
      unlink(fresh.c_str());
      if (WriteBytes(fresh) && rename(fresh.c_str(), (target.name + "/" + inner).c_str()) == 0) {
        counters.rewrites.fetch_add(1);
      }
    }
  }

  void Remove(const PlantTarget &target, uid_t uid) {
    if (Mine(target.name, uid, true)) {
      for (const std::string &inner : target.inside) unlink((target.name + "/" + inner).c_str());
      unlink((target.name + "/.planter").c_str());
      rmdir(target.name.c_str());
    } else if (Mine(target.name, uid, false)) {
      unlink(target.name.c_str());
    }
  }

  static uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  }

  // Each kind in turn is planted at the name again and again for up to a
  // millisecond; then the plant goes, for the next kind.
  void Loop(const PlantTarget &target, uid_t uid, Counters &counters) {
    unsigned seed = static_cast<unsigned>(getpid());
    for (int kind = 0; !shared_->stop.load(); kind = (kind + 1) % kPlantKinds) {
      if (kind == 0) counters.rounds.fetch_add(1);
      seed = seed * 1103515245u + 12345u;
      const uint64_t deadline = NowNs() + 100000u + (seed >> 8) % 900000u;
      bool rewritten = false;
      do {
        if (Plant(target, kind)) {
          counters.made[kind].fetch_add(1);
        } else if (errno == EEXIST) {
          counters.taken.fetch_add(1);
        }
        if (kind == kPlantDirectory && !rewritten) {
          Rewrite(target, uid, counters);
          rewritten = true;
        }
        // Busy only while nothing else wants the processor: other tests
        // sharing the machine go first.
        sched_yield();
      } while (NowNs() < deadline && !shared_->stop.load());
      Remove(target, uid);
    }
  }

  std::vector<PlantTarget> targets_;
  size_t mappedSize_ = 0;
  Shared *shared_ = nullptr;
  Counters *counters_ = nullptr;
  std::vector<pid_t> pids_;
  int exitCode_ = -1;
};

}  // namespace vexa_test
