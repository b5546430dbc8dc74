/*
 * Exercises ReplaceFileDurably, which writes the new contents to the target's name plus ".tmp" and
 * renames that over the target. A stale temp file is overwritten and gone afterwards. A failed
 * rename removes the temp file and leaves the target alone. A missing folder fails while creating
 * the temp file, with the system's reason.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

TEST(DurableFile, ReplacesTheWholeFileAndLeavesNoTempFile) {
  TempDir dir;
  // Longer than the new text, so any leftover bytes would show if the file were not fully
  // replaced.
  dir.Write("memory", "old contents, longer than the new");
  dir.Write("memory.tmp", "left by a writer that was killed");
  std::string error;
  ASSERT_TRUE(ReplaceFileDurably(dir.File("memory"), "new", error)) << error;
  EXPECT_EQ("new", dir.Read("memory"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("memory.tmp")));
}

TEST(DurableFile, FailedRenameKeepsTheOldFileAndRemovesTheTempFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("memory"));  // a folder cannot be replaced by a file
  dir.Write("memory/inside", "kept");
  std::string error;
  EXPECT_FALSE(ReplaceFileDurably(dir.File("memory"), "new", error));
  // The message names the temp file that failed to be renamed, not the target.
  EXPECT_NE(error.find("cannot rename " + dir.File("memory.tmp")), std::string::npos) << error;
  EXPECT_EQ("kept", dir.Read("memory/inside"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("memory.tmp")));
}

TEST(DurableFile, MissingFolderSaysWhy) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(ReplaceFileDurably(dir.File("gone/memory"), "new", error));
  // The temp file is the first thing created, so a missing folder fails there.
  EXPECT_NE(error.find("cannot create " + dir.File("gone/memory.tmp")), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace nvl::test
