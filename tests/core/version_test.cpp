/*
 * Pins the exact text that version_label() returns, all four numbers included.
 */
#include "core/version.h"

#include <gtest/gtest.h>

namespace olvane::core {
namespace {

TEST(VersionLabel, IsTheReleaseVersion) { EXPECT_EQ(version_label(), "0.1.0.110"); }

}  // namespace
}  // namespace olvane::core
