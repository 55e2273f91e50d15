// The payloads of a built patch: the system archive as an xz tar of the
// chosen size, the packages directory, the index and image archives.
#include <appliance.h>
#include <gtest/gtest.h>
#include <patch_builder.h>
#include <sys/stat.h>

#include <string>

namespace {

// The real xz and tar read the result, so these checks do not rest on the builder's own code.
TEST(PatchPayloads, TheArchiveIsAnXzTarOfTheChosenSize) {
  struct Case {
    const char *what;
    appliance::ArchiveRecipe recipe;
  } cases[] = {
      {"smallest", {1536, false, 1}},
      {"random bytes", {200 * 1024, false, 1}},
      {"mixed content", {300 * 1024, true, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    appliance::WriteArchive("/tmp/hda1.tgz", c.recipe);
    const appliance::RunResult tar = appliance::Run({"/usr/bin/xz", "-dc", "/tmp/hda1.tgz"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    // The decompressed tar is exactly tarBytes long and byte-equal to ArchiveTar's output for the
    // same recipe.
    EXPECT_EQ(tar.out.size(), c.recipe.tarBytes);
    EXPECT_TRUE(tar.out == appliance::ArchiveTar(c.recipe));
    appliance::WriteFile("/tmp/hda1.tar", tar.out);
    const appliance::RunResult listing = appliance::Run({"tar", "-tvf", "/tmp/hda1.tar"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // In the tar format, a 512-byte header and two 512-byte end blocks take 1536 bytes, leaving
    // tarBytes - 1536 for the one member. For example, 1536 gives 0, and 1000 is too small and
    // throws below.
    EXPECT_NE(listing.out.find(" " + std::to_string(c.recipe.tarBytes - 1536) + " "), std::string::npos)
        << listing.out;
    EXPECT_NE(listing.out.find(" payload\n"), std::string::npos) << listing.out;
  }
  EXPECT_ANY_THROW(appliance::ArchiveTar({1000, false, 1}));
}

TEST(PatchPayloads, APatchCarriesItsPayloadsAndListsAllButThePackages) {
  appliance::PatchRecipe recipe;
  // Assigning a default ArchiveRecipe is what puts hda1.tgz into the patch. The package list and
  // the two byte counts each add their own files.
  recipe.hda1 = appliance::ArchiveRecipe{};
  recipe.packages = std::vector<appliance::PatchFile>{{"a.spk", 3000}, {"b.spk", 10}};
  recipe.indexdbBytes = 700;
  recipe.vexahdpackImgBytes = 900;
  // Writes the four extract-size keys into the recipe's VERSION, with -1 written as given.
  appliance::SetExtractSizes(*recipe.version, 64, 10, 2, -1);
  appliance::BuildPatch("/tmp/patch", recipe);

  struct stat st {};
  for (const auto &[name, size] : {std::pair<std::string, off_t>{"packages/a.spk", 3000},
                                   {"packages/b.spk", 10},
                                   {"indexdb.txz", 700},
                                   {"vexahdpack_img.txz", 900}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(stat(("/tmp/patch/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
  }
  const std::string list = appliance::ReadFile("/tmp/patch/checksum.vexa");
  for (const char *name : {" hda1.tgz ", " indexdb.txz ", " vexahdpack_img.txz ", " VERSION "})
    EXPECT_NE(list.find(name), std::string::npos) << name;
  // Nothing under packages/ gets a line, while the other payloads and VERSION do.
  EXPECT_EQ(list.find("packages"), std::string::npos);
  const std::string version = appliance::ReadFile("/tmp/patch/VERSION");
  for (const char *line : {"extractsize=\"64\"\n", "packageextractsize=\"10\"\n",
                           "indexdbextractsize=\"2\"\n", "vexahdpackimgextractsize=\"-1\"\n"})
    EXPECT_NE(version.find(line), std::string::npos) << line;
}

}  // namespace
