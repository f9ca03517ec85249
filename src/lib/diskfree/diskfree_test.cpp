#include "lib/diskfree/diskfree.hpp"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

using namespace qm;

TEST(DiskfreeFree, CountsAvailableBlocksAndReportsMissingPaths) {
  auto got = diskfree::Free("/");
  ASSERT_TRUE(got) << got.error().Text();
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  // Other programs write meanwhile; the figure is within a block count of the unit.
  EXPECT_EQ(*got % st.f_frsize, 0u);
  EXPECT_GT(*got, 0u);

  auto missing = diskfree::Free("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasErrno(missing.error(), ENOENT));
}
