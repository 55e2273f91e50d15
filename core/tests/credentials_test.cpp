// Every case switches identities, so each runs in a forked child that
// reports what it saw through a pipe.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "vlibc.h"

namespace fs = std::filesystem;

namespace {

// From the password file of the host: daemon 1:1, bin 2:2, nobody 65534:65534.
constexpr uid_t kDaemon = 1, kBin = 2, kNobody = 65534;
constexpr gid_t kDaemonGroup = 1, kBinGroup = 2, kNobodyGroup = 65534;
// Owner of a test file that no account in the password file has.
constexpr uid_t kUnknownUid = 54321;

// Real, effective and saved user and group ids, as getresuid and getresgid report them.
struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
};

Ids CurrentIds() {
  Ids ids{};
  getresuid(&ids.ruid, &ids.euid, &ids.suid);
  getresgid(&ids.rgid, &ids.egid, &ids.sgid);
  return ids;
}

// Format "uid r/e/s gid r/e/s", e.g. "uid 0/1/0 gid 0/1/0" after an effective-only switch to
// daemon.
std::string Describe(const Ids &ids) {
  return "uid " + std::to_string(ids.ruid) + "/" + std::to_string(ids.euid) + "/" +
         std::to_string(ids.suid) + " gid " + std::to_string(ids.rgid) + "/" +
         std::to_string(ids.egid) + "/" + std::to_string(ids.sgid);
}

// Effective ids switched, real and saved still root.
std::string ExpectEffectiveOnly(uid_t uid, gid_t gid) {
  const Ids ids = CurrentIds();
  if (ids.ruid == 0 && ids.suid == 0 && ids.rgid == 0 && ids.sgid == 0 && ids.euid == uid &&
      ids.egid == gid) {
    return "";
  }
  // Each Expect helper returns empty text on success and a message ending in "; " otherwise, so a
  // child can append several checks and report them all at once.
  return "expected effective-only switch, got " + Describe(ids) + "; ";
}

std::string ExpectAllIds(uid_t uid, gid_t gid) {
  const Ids ids = CurrentIds();
  if (ids.ruid == uid && ids.euid == uid && ids.suid == uid && ids.rgid == gid &&
      ids.egid == gid && ids.sgid == gid) {
    return "";
  }
  return "expected all ids " + std::to_string(uid) + ":" + std::to_string(gid) + ", got " +
         Describe(ids) + "; ";
}

// Root is the starting state of every child, because SetUp requires euid 0.
std::string ExpectRoot() { return ExpectAllIds(0, 0); }

std::string ExpectTrue(bool value, const char *what) {
  return value ? "" : std::string(what) + " returned false; ";
}
std::string ExpectFalse(bool value, const char *what) {
  return value ? std::string(what) + " returned true; " : "";
}

// Runs body in a child; its text (empty when all went well) comes back.
std::string InChild(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    const std::string text = body();
    (void)!write(fds[1], text.data(), text.size());
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test process's
    // exit-time cleanup a second time.
    _exit(0);
  }
  // The parent must close its write end, or read never reaches end of file while the pipe still
  // has a writer.
  close(fds[1]);
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that died on a signal or exited nonzero is reported even when it wrote nothing, e.g. a
  // crash inside body gives just "child crashed; ".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "child crashed; ";
  return text;
}

class Credentials : public vexa_test::ScratchDirTest {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before the scratch directory is set up or any child is
    // forked.
    ASSERT_EQ(geteuid(), 0u) << "these tests switch identities and need root";
    ScratchDirTest::SetUp();
  }

  // Creates an empty file in the scratch directory and gives it the owner and group; failures are
  // recorded, but the path is returned anyway.
  std::string File(const std::string &name, uid_t owner, gid_t group) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(CreateFile(path));
    EXPECT_EQ(chown(path.c_str(), owner, group), 0);
    return path;
  }
  static bool CreateFile(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "w");
    return fp != nullptr && fclose(fp) == 0;
  }
};

}  // namespace

TEST_F(Credentials, UnknownNameChangesNothing) {
  EXPECT_EQ(InChild([] {
              // A failed name lookup must leave all six ids at root.
              std::string r = ExpectFalse(ApplyCredentialsByName("no-such-account", false), "name");
              return r + ExpectRoot();
            }),
            "");
}

TEST_F(Credentials, EffectiveOnlyCanBeTakenBackAllIdsCannot) {
  EXPECT_EQ(InChild([] {
              std::string r = ExpectTrue(ApplyCredentialsByName("daemon", true), "daemon");
              r += ExpectEffectiveOnly(kDaemon, kDaemonGroup);
              // With the real and saved ids still root, the reset can move all ids to bin; after
              // that no root id remains, so the reset to daemon must fail.
              r += ExpectTrue(ResetCredentialsByName("bin", false), "reset to bin");
              r += ExpectAllIds(kBin, kBinGroup);
              r += ExpectFalse(ResetCredentialsByName("daemon", true), "reset after all ids");
              return r;
            }),
            "");
}

TEST_F(Credentials, SupplementaryGroupsAreTheAccounts) {
  EXPECT_EQ(InChild([] {
              std::string r = ExpectTrue(ApplyCredentialsByName("nobody", true), "nobody");
              gid_t groups[64];
              // getgroups returns -1 when there are more than 64 groups, and n < 1 then counts as
              // a failure; the list must hold nobody's group and not group 0.
              const int n = getgroups(64, groups);
              if (n < 1 || std::find(groups, groups + n, kNobodyGroup) == groups + n ||
                  std::find(groups, groups + n, gid_t{0}) != groups + n) {
                r += "supplementary groups are not nobody's; ";
              }
              return r;
            }),
            "");
}

TEST_F(Credentials, ByExecutableTakesTheOwnerAndGroupOneMeansEffectiveOnly) {
  // File group 1 selects an effective-only switch, and any other group, 0 included, switches all
  // ids; the group taken is the owner's own, e.g. daemon-gnobody expects gid 1, not 65534.
  struct Case {
    const char *name;
    uid_t owner;
    gid_t fileGroup;
    gid_t expectedGroup;  // always the owner's own group
    bool effectiveOnly;
  } cases[] = {
      {"daemon-g1", kDaemon, 1, kDaemonGroup, true},
      {"bin-g1", kBin, 1, kBinGroup, true},
      {"nobody-g1", kNobody, 1, kNobodyGroup, true},
      {"bin-g2", kBin, 2, kBinGroup, false},
      {"daemon-gnobody", kDaemon, kNobodyGroup, kDaemonGroup, false},
      {"bin-g0", kBin, 0, kBinGroup, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.owner, c.fileGroup);
    EXPECT_EQ(InChild([&] {
                std::string r = ExpectTrue(ApplyCredentialsByExecutable(path.c_str(), true), "apply");
                r += c.effectiveOnly ? ExpectEffectiveOnly(c.owner, c.expectedGroup)
                                     : ExpectAllIds(c.owner, c.expectedGroup);
                // Only an effective-only switch can be undone.
                const bool reset = ResetCredentialsByExecutable(path.c_str(), true);
                r += c.effectiveOnly ? ExpectTrue(reset, "reset") : ExpectFalse(reset, "reset");
                return r;
              }),
              "");
  }
}

TEST_F(Credentials, LinkItselfOrItsTarget) {
  const std::string target = File("target", kBin, kBinGroup);
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // lchown gives the link itself owner daemon and group 1, unlike its target, which is owned by
  // bin:bin.
  ASSERT_EQ(lchown(link.c_str(), kDaemon, 1), 0);

  EXPECT_EQ(InChild([&] {
              // With false the link itself is examined: daemon with group 1, so the switch is
              // effective-only.
              std::string r = ExpectTrue(ApplyCredentialsByExecutable(link.c_str(), false), "link");
              return r + ExpectEffectiveOnly(kDaemon, kDaemonGroup);
            }),
            "");
  EXPECT_EQ(InChild([&] {
              // With true the link is followed to the target: bin with group 2, so all ids switch.
              std::string r = ExpectTrue(ApplyCredentialsByExecutable(link.c_str(), true), "target");
              return r + ExpectAllIds(kBin, kBinGroup);
            }),
            "");
}

TEST_F(Credentials, ByExecutableFailuresChangeNothing) {
  const std::string unknownOwner = File("unknown-owner", kUnknownUid, 1);
  const std::string missing = (dir_ / "missing").string();
  // All the failing calls run in one child, so the final root check shows that none of them left a
  // partial switch.
  EXPECT_EQ(InChild([&] {
              std::string r;
              r += ExpectFalse(ApplyCredentialsByExecutable(unknownOwner.c_str(), true), "unknown uid");
              r += ExpectFalse(ApplyCredentialsByExecutable(missing.c_str(), true), "missing");
              r += ExpectFalse(ApplyCredentialsByExecutable(missing.c_str(), false), "missing lstat");
              r += ExpectFalse(ApplyCredentialsByExecutable(static_cast<const char *>(nullptr), true),
                               "null path");
              r += ExpectFalse(ApplyCredentialsByName(static_cast<const char *>(nullptr), true),
                               "null name");
              return r + ExpectRoot();
            }),
            "");
}

TEST_F(Credentials, WithoutPrivilegeInitgroupsFails) {
  EXPECT_EQ(InChild([] {
              std::string r = ExpectTrue(ApplyCredentialsByName("nobody", false), "nobody");
              // Once every id is nobody, no privilege is left for initgroups, so both calls fail
              // and the ids stay nobody's.
              r += ExpectFalse(ApplyCredentialsByName("daemon", true), "daemon as nobody");
              r += ExpectFalse(ResetCredentialsByName("daemon", true), "reset as nobody");
              r += ExpectAllIds(kNobody, kNobodyGroup);
              return r;
            }),
            "");
}

TEST_F(Credentials, StringOverloadsActAsTheCharacterForms) {
  const std::string path = File("daemon-file", kDaemon, 1);
  EXPECT_EQ(InChild([&] {
              std::string r = ExpectTrue(ApplyCredentialsByExecutable(path, true), "string path");
              r += ExpectEffectiveOnly(kDaemon, kDaemonGroup);
              // A reset works from one effective-only identity to another: daemon, then bin, then
              // daemon again from the file.
              r += ExpectTrue(ResetCredentialsByName(std::string("bin"), true), "string name");
              r += ExpectEffectiveOnly(kBin, kBinGroup);
              r += ExpectTrue(ResetCredentialsByExecutable(path, true), "string reset");
              r += ExpectEffectiveOnly(kDaemon, kDaemonGroup);
              r += ExpectFalse(ApplyCredentialsByName(std::string("no-such-account"), true), "unknown");
              return r;
            }),
            "");
}

TEST_F(Credentials, ApplyByRecordAndResetByRecord) {
  EXPECT_EQ(InChild([] {
              // getpwnam returns storage that later lookups may overwrite, so each record is
              // copied before the next call.
              struct passwd bin = *getpwnam("bin");
              std::string r = ExpectTrue(ApplyCredentials(bin, true), "record");
              r += ExpectEffectiveOnly(kBin, kBinGroup);
              struct passwd daemon = *getpwnam("daemon");
              r += ExpectTrue(ResetCredentials(daemon, false), "reset record");
              r += ExpectAllIds(kDaemon, kDaemonGroup);
              // After the reset by record to daemon with all ids, no root id is left, so the reset
              // to bin must fail.
              r += ExpectFalse(ResetCredentials(bin, true), "reset after all ids");
              return r;
            }),
            "");
}

TEST(CredentialsGroupRule, OnlyGroupOneIsEffectiveOnly) {
  // Only the second argument decides: 1 gives true whatever the first is, while 0 or bin's group 2
  // gives false.
  EXPECT_TRUE(IsEffectiveOnlyGroup(0, 1));
  EXPECT_TRUE(IsEffectiveOnlyGroup(kBin, 1));
  EXPECT_FALSE(IsEffectiveOnlyGroup(1, 0));
  EXPECT_FALSE(IsEffectiveOnlyGroup(kDaemon, kBinGroup));
}
