#include "platform/fileprovider/remembered_anchors.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::platform::fileprovider {
namespace {

SyncAnchor anchor_of(std::size_t value) { return SyncAnchor{static_cast<std::uint8_t>(value), 1}; }

std::string folder(std::size_t i) { return "ws_folder:" + std::to_string(i); }

TEST(RememberedAnchors, KeepsTheLastAnchorOfEachContainerInUse) {
  RememberedAnchors anchors;
  EXPECT_TRUE(anchors.find("root").empty());
  anchors.remember("root", anchor_of(1));
  anchors.remember("root", anchor_of(2));
  EXPECT_EQ(anchors.find("root"), anchor_of(2));
  EXPECT_EQ(anchors.size(), 1u);
}

// A day of listings: thousands of folders, each enumerated once, while the signalled container
// is asked again and again. The memory stays bounded and the container in use is never lost.
TEST(RememberedAnchors, ADayOfListingsKeepsTheContainersInUseAndABoundedNumber) {
  RememberedAnchors anchors;
  anchors.remember("working_set", anchor_of(7));
  for (std::size_t i = 0; i < 10 * RememberedAnchors::kGeneration; ++i) {
    anchors.remember(folder(i), anchor_of(i));
    if (i % 100 == 0) {
      ASSERT_EQ(anchors.find("working_set"), anchor_of(7)) << "after " << i << " folders";
    }
    ASSERT_LE(anchors.size(), 2 * RememberedAnchors::kGeneration);
  }
  // The most recent generation is whole; the first folders are forgotten.
  const std::size_t last = 10 * RememberedAnchors::kGeneration - 1;
  for (std::size_t i = last + 1 - RememberedAnchors::kGeneration / 2; i <= last; ++i)
    EXPECT_EQ(anchors.find(folder(i)), anchor_of(i)) << folder(i);
  EXPECT_TRUE(anchors.find(folder(0)).empty());
}

}  // namespace
}  // namespace kestro::platform::fileprovider
