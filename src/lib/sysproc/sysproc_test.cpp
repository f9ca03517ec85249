/*
 * Pins down when StartError rewords an error and when it hands back the one it was given, then
 * checks the exact sentence and that the original error can still be found inside it.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/sysproc/sysproc.hpp"

using namespace qm;

TEST(StartError, OnlyWindowsLongFoldersAreReworded) {
  Error invalid = base::New("chdir: The directory name is invalid.");
  std::string longDir = "C:\\" + std::string(300, 'a');
  // Elsewhere, and for short folders or other failures, the error is unchanged.
  EXPECT_EQ(sysproc::StartError("linux", longDir, invalid), invalid);
  EXPECT_EQ(sysproc::StartError("windows", "C:\\short", invalid), invalid);
  Error other = base::New("access is denied");
  EXPECT_EQ(sysproc::StartError("windows", longDir, other), other);
  // An empty Error means no failure, so even a long folder yields none.
  EXPECT_FALSE(sysproc::StartError("windows", longDir, Error()));

  Error e = sysproc::StartError("windows", longDir, invalid);
  // 303 is 3 for the drive prefix plus 300 letters.
  EXPECT_EQ(e.Text(), "Windows cannot start a program in " + longDir +
                          ": its path is 303 characters long and the most it allows is 258. Move the project to a "
                          "folder with a shorter path: chdir: The directory name is invalid.");
  EXPECT_TRUE(base::Is(e, invalid));
}
