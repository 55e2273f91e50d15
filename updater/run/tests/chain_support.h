// Shared by the chains of runs: what a patch carried, what a run of the
// chain left judged against it (nothing of the running patch lost, nothing
// of another patch in it, no success it did not have), a run held right
// after one of its moves, and an archive damaged while it lies moved.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <appliance.h>
#include <appliance_faults.h>

#include "fault_support.h"
#include "whole_run.h"

namespace chain_run {

using fault_run::kPatch;
using fault_run::kVolume;
using fault_run::ReadOr;

inline const std::string kVol = std::string(kVolume) + "/";
inline const std::string kPat = std::string(kPatch) + "/";

// --- what a patch carried --------------------------------------------------

using Tree = std::map<std::string, std::string>;

// Every regular file below dir, by its path relative to dir.
inline void ReadTree(const std::string &dir, const std::string &prefix, Tree &files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ReadTree(path, prefix + name + "/", files);
    } else if (S_ISREG(st.st_mode)) {
      files[prefix + name] = ReadOr(path);
    }
  }
  closedir(d);
}

inline std::optional<std::string> FileIfThere(const std::string &path) {
  if (!whole_run::Exists(path)) return std::nullopt;
  return ReadOr(path, "\x01(unreadable)");
}

inline std::optional<Tree> TreeIfThere(const std::string &path) {
  if (!whole_run::Exists(path)) return std::nullopt;
  Tree files;
  ReadTree(path, "", files);
  return files;
}

// The payloads as a patch brought them; an optional one it lacks is empty.
struct Payloads {
  std::optional<std::string> hda1;
  std::string tar;  // what "xz -dc hda1.tgz" gives
  std::optional<Tree> packages;
  std::optional<std::string> indexdb, vexahdpackImg;
};

inline Payloads CarriedPayloads(const std::string &tar) {
  Payloads carried;
  carried.hda1 = FileIfThere(kPat + "hda1.tgz");
  carried.tar = tar;
  carried.packages = TreeIfThere(kPat + "packages");
  carried.indexdb = FileIfThere(kPat + "indexdb.txz");
  carried.vexahdpackImg = FileIfThere(kPat + "vexahdpack_img.txz");
  return carried;
}

inline bool Holds(const std::string &path, const std::string &content) {
  return whole_run::Exists(path) && ReadOr(path, "\x01(unreadable)") == content;
}

inline std::string Joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// --- a chain's knowledge ------------------------------------------------------

struct ChainState {
  Payloads carried;                 // the running patch's
  std::optional<Payloads> earlier;  // the patch it replaced in the patch directory
  // The test itself changed the moved archive's bytes: the patch's archive
  // is gone by its hand, not the tool's. The very file the patch moved,
  // damaged, may go back into the patch (no CRC alone removes the only
  // copy); it is never staged as good.
  bool archiveDamaged = false;
  std::optional<std::string> damagedHda1;
};

// The payloads of the running patch found nowhere whole: neither in the
// patch under their own names nor staged on the volume.
inline std::vector<std::string> LostPayloads(const ChainState &chain) {
  const Payloads &carried = chain.carried;
  std::vector<std::string> lost;
  if (carried.hda1 && !chain.archiveDamaged &&
      !Holds(kPat + "hda1.tgz", *carried.hda1) && !Holds(kVol + "VexaUpgrade.tar.gz", *carried.hda1) &&
      !(!carried.tar.empty() && Holds(kVol + "VexaUpgrade.tar", carried.tar)))
    lost.push_back("hda1.tgz");
  if (carried.packages) {
    for (const auto &[name, content] : *carried.packages) {
      if (!Holds(kPat + "packages/" + name, content) && !Holds(kVol + "VexaUpgradePackages/" + name, content))
        lost.push_back("packages/" + name);
    }
  }
  if (carried.indexdb && !Holds(kPat + "indexdb.txz", *carried.indexdb) &&
      !Holds(kVol + "VexaUpgradeIndexdb.txz", *carried.indexdb))
    lost.push_back("indexdb.txz");
  if (carried.vexahdpackImg && !Holds(kPat + "vexahdpack_img.txz", *carried.vexahdpackImg) &&
      !Holds(kVol + "VexaUpgradeVexahdpackImg.txz", *carried.vexahdpackImg))
    lost.push_back("vexahdpack_img.txz");
  return lost;
}

// A file or tree under a name holds nothing but what the patch carried
// there (nothing at all when the patch carried nothing).
inline bool OnlyCarried(const std::string &path, const std::optional<std::string> &carried) {
  const std::optional<std::string> there = FileIfThere(path);
  return !there || (carried && *there == *carried);
}

inline bool OnlyCarriedTree(const std::string &path, const std::optional<Tree> &carried) {
  const std::optional<Tree> there = TreeIfThere(path);
  if (!there) return true;
  for (const auto &[name, content] : *there) {
    if (!carried || carried->count(name) == 0 || carried->at(name) != content) return false;
  }
  return true;
}

// Payload names in the patch that hold bytes the patch did not bring: a
// payload of another patch given to this one. The patch's own archive,
// damaged by the test where it lay moved, is still the file it brought.
inline std::vector<std::string> AlienInThePatch(const Payloads &carried,
                                                const std::optional<std::string> &damagedHda1 = std::nullopt) {
  std::vector<std::string> alien;
  if (!OnlyCarried(kPat + "hda1.tgz", carried.hda1) && !(damagedHda1 && OnlyCarried(kPat + "hda1.tgz", damagedHda1)))
    alien.push_back("hda1.tgz");
  if (!OnlyCarriedTree(kPat + "packages", carried.packages)) alien.push_back("packages");
  if (!OnlyCarried(kPat + "indexdb.txz", carried.indexdb)) alien.push_back("indexdb.txz");
  if (!OnlyCarried(kPat + "vexahdpack_img.txz", carried.vexahdpackImg)) alien.push_back("vexahdpack_img.txz");
  return alien;
}

// The payloads of the running patch that are not staged whole.
inline std::vector<std::string> UnstagedPayloads(const Payloads &carried) {
  std::vector<std::string> missing;
  if (carried.packages) {
    for (const auto &[name, content] : *carried.packages)
      if (!Holds(kVol + "VexaUpgradePackages/" + name, content)) missing.push_back("packages/" + name);
  }
  if (carried.indexdb && !Holds(kVol + "VexaUpgradeIndexdb.txz", *carried.indexdb))
    missing.push_back("indexdb.txz");
  if (carried.vexahdpackImg && !Holds(kVol + "VexaUpgradeVexahdpackImg.txz", *carried.vexahdpackImg))
    missing.push_back("vexahdpack_img.txz");
  return missing;
}

// Staged names that hold what the running patch did not carry.
inline std::vector<std::string> AlienStaged(const Payloads &carried) {
  std::vector<std::string> alien;
  if (!OnlyCarriedTree(kVol + "VexaUpgradePackages", carried.packages)) alien.push_back("VexaUpgradePackages");
  if (!OnlyCarried(kVol + "VexaUpgradeIndexdb.txz", carried.indexdb)) alien.push_back("VexaUpgradeIndexdb.txz");
  if (!OnlyCarried(kVol + "VexaUpgradeVexahdpackImg.txz", carried.vexahdpackImg))
    alien.push_back("VexaUpgradeVexahdpackImg.txz");
  return alien;
}

// Whether the staged archive named is the bytes of the given payloads'.
inline bool StagedArchiveIs(const std::string &archive, const Payloads &payloads) {
  if (archive == "VexaUpgrade.tar") return !payloads.tar.empty() && Holds(kVol + archive, payloads.tar);
  if (archive == "VexaUpgrade.tar.gz") return payloads.hda1 && Holds(kVol + archive, *payloads.hda1);
  return false;
}

// Whether the patch's own list has a line for name.
inline bool PatchListNames(const std::string &name) { return !whole_run::PatchListLines({name}).empty(); }

// --- one run of a chain, judged ----------------------------------------------

struct RunEnd {
  std::string exit;  // "137", "0", "26"
  std::string state;
};

// Staged files left beside an old boot set: none may be, whatever the run
// logged (one that cannot go back into the patch waits out of the staged
// names).
inline std::vector<std::string> UnaccountedStaged() { return whole_run::StagedLeft(); }

// Judges what a run left; exitCode is empty for a run ended from outside.
// Call it before the syslog of the next run is cleared.
inline RunEnd JudgeRun(const std::string &label, std::optional<int> exitCode, const fault_run::Prepared &prepared,
                       ChainState &chain, const std::string &output) {
  SCOPED_TRACE(label);
  const Payloads &carried = chain.carried;
  if (getenv("CHAINS_VERBOSE") != nullptr) printf("--- %s logged:\n%s", label.c_str(), whole_run::SyslogText().c_str());
  const fault_run::Judged judged = fault_run::Judge(prepared);
  const std::vector<std::string> lost = LostPayloads(chain);
  const std::vector<std::string> alien = AlienInThePatch(carried, chain.damagedHda1);
  EXPECT_TRUE(judged.boot.NothingLost()) << judged.Describe();
  EXPECT_TRUE(judged.progressParses) << "\"" << judged.progress << "\"";
  EXPECT_TRUE(lost.empty()) << "payloads lost: " << Joined(lost);
  EXPECT_TRUE(alien.empty()) << "the patch holds what it never carried: " << Joined(alien);

  std::string state = judged.Describe();
  if (!lost.empty()) state += "; LOST " + Joined(lost);
  if (!alien.empty()) state += "; NOT ITS OWN IN THE PATCH " + Joined(alien);
  // A staged archive with a list that vouches for it must be the running
  // patch's; one left by the replaced patch, with that patch's list, was
  // staged by that patch's run, not vouched for by this one.
  if (judged.staged.Agree() && !judged.staged.archive.empty()) {
    const bool known = StagedArchiveIs(judged.staged.archive, carried) ||
                       (chain.earlier && StagedArchiveIs(judged.staged.archive, *chain.earlier));
    EXPECT_TRUE(known) << judged.staged.archive << " is staged with a list but is not the patch's archive";
    if (!known) state += "; STAGED AS GOOD a damaged or foreign " + judged.staged.archive;
  }
  // A success is claimed by the exit code, or by the progress file before
  // the run is ended: what the user was told must be true either way.
  if ((exitCode && *exitCode == 0) || fault_run::Head(judged.progress) == "R:0:") {
    const std::vector<std::string> unstaged = UnstagedPayloads(carried);
    const std::vector<std::string> alienStaged = AlienStaged(carried);
    EXPECT_TRUE(judged.boot.verifies && !judged.boot.asBefore) << "a success without the new set: " << judged.Describe();
    if (PatchListNames("hda1.tgz")) {
      EXPECT_TRUE(judged.staged.Agree() && StagedArchiveIs(judged.staged.archive, carried))
          << "a success without this patch's archive staged: " << judged.Describe() << "\n" << output;
      if (!StagedArchiveIs(judged.staged.archive, carried)) state += "; ARCHIVE NOT STAGED";
    }
    EXPECT_TRUE(unstaged.empty()) << "a success without " << Joined(unstaged);
    EXPECT_TRUE(alienStaged.empty()) << "a success with another patch's " << Joined(alienStaged);
    if (!unstaged.empty()) state += "; NOT STAGED " + Joined(unstaged);
    if (!alienStaged.empty()) state += "; NOT ITS OWN STAGED " + Joined(alienStaged);
  }
  const bool rolledBackCode = exitCode && (*exitCode == 21 || *exitCode == 26 || *exitCode == 61);
  if (rolledBackCode && judged.boot.asBefore) {
    const std::vector<std::string> left = UnaccountedStaged();
    EXPECT_TRUE(left.empty()) << "staged beside the old set after a rollback: " << Joined(left);
    if (!left.empty()) state += "; LEFT " + Joined(left);
  }
  return {exitCode ? std::to_string(*exitCode) : "ended", state};
}

// --- a run held right after a move ---------------------------------------------

// The tool moves the payloads out of the patch by itself and tells each move
// in its record of moves, whose line for a payload reads "move <source>
// <target> ..." with the word "moving" before the move and "moved" once the
// staged file is in place. The record is written to "record.new", flushed
// and renamed over "record"; the directory is flushed then.
inline const std::string kMovesRecord = kPat + ".vexamoves/record";

// Whether the record's text has a line for source that reads "moved".
inline bool RecordReadsMoved(const std::string &record, const std::string &source) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, name;
    if (!(words >> word >> name) || word != "move" || name != source) continue;
    while (words >> word)
      if (word == "moved") return true;
  }
  return false;
}

// Lets a run started with its flushes held go on flush by flush, and holds
// the first flush at which its record of moves reads source moved: the run
// then stands right after that move and its record, on either road (a
// rename within the volume, or a copy from another file system whose source
// the patch still holds). The record under its own name is what a later
// run reads, so "record.new" saying "moved" does not count yet. A chain's
// first run starts from a patch unpacked afresh, with no record left by an
// earlier run. False when the run ended first (or flushed nothing for a
// minute).
inline bool HoldAfterMoveOf(appliance::BackgroundRun &run, const std::string &source) {
  const bool verbose = getenv("CHAINS_VERBOSE") != nullptr;
  for (int flush = 1; run.WaitForFlush(); ++flush) {
    const appliance::BackgroundRun::Flush &held = run.HeldFlush();
    const bool moved = RecordReadsMoved(ReadOr(kMovesRecord), source);
    if (verbose)
      printf("flush %d: %s %s%s\n", flush, held.call.c_str(), held.path.c_str(), moved ? ", held" : "");
    if (moved) return true;
    run.ContinueFlush();
  }
  return false;
}

inline void SleepUntil(const appliance::BackgroundRun &run, int instantMs) {
  for (int64_t left; (left = instantMs - run.ElapsedMs()) > 0;) {
    const timespec pause{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// --- an archive damaged where it lies ----------------------------------------------

// Changes one byte of the moved archive far from the sample that the
// patch's list line records for "hda1.tgz", so that its size and sample
// still agree with the line and only its CRC tells; flushed, so that a
// later power cut keeps the damage. False when there is nothing to damage.
inline bool DamageMovedArchive() {
  const std::string path = kVol + "VexaUpgrade.tar.gz";
  const std::string line = whole_run::PatchListLines({"hda1.tgz"});
  char crc[32] = {}, name[256] = {};
  long long size = 0, sampleField = 0, sum = 0;
  if (sscanf(line.c_str(), "%31s %lld %255s %lld %lld", crc, &size, name, &sampleField, &sum) != 5 || size <= 64)
    return false;
  const long long sample = sampleField - size;
  long long offset = (sample + size / 2) % size;
  if (offset >= sample - 8 && offset < sample + 12) offset = (offset + 32) % size;
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char byte = 0;
  bool done = pread(fd, &byte, 1, offset) == 1;
  byte ^= 0xa5;
  done = done && pwrite(fd, &byte, 1, offset) == 1 && fsync(fd) == 0;
  close(fd);
  return done;
}

}  // namespace chain_run
