/*
 * Checks how names from the service are turned into names the kernel can hold, and how the two are
 * told apart again. kernel_name makes one usable form from a name and its item's identifier,
 * unique_kernel_name also keeps siblings apart through a set the caller carries between calls, and
 * is_own_name must refuse the altered forms these two make.
 */
#include "platform/fileprovider/mount/kernel_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestro::platform::fileprovider::mount {
namespace {

TEST(KernelNames, EveryNameOfTheServiceBecomesOneTheKernelHolds) {
  const std::string long_name(5000, 'x');
  // Two bytes replace two, so the name stays 300 bytes long with one character across bytes 250
  // and 251.
  const std::string long_accents = std::string(300, 'a').replace(250, 2, "\xc3\xa9");  // é at 250
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../../x"), std::string("nul\0in", 6), long_name, long_accents}) {
    const std::string shown = kernel_name(name, "wsfi:1");
    EXPECT_FALSE(shown.empty()) << name;
    EXPECT_NE(shown, ".");
    EXPECT_NE(shown, "..");
    EXPECT_LE(shown.size(), kMaxKernelName) << name.size();
    EXPECT_EQ(shown.find('/'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\0'), std::string::npos) << shown;
    EXPECT_EQ(kernel_name(name, "wsfi:1"), shown) << "the same form every time";
  }
  EXPECT_EQ(kernel_name("plain name.txt", "wsfi:1"), "plain name.txt");
  EXPECT_EQ(kernel_name("a/b", "wsfi:1"), "a\u2215b");
  EXPECT_NE(kernel_name("", "wsfi:1"), kernel_name("", "wsfi:2"));
  // A cut never splits a character.
  const std::string cut = kernel_name(long_accents, "wsfi:1");
  // No 0xc3 means the cut fell before the character, and 0xc3 with 0xa9 means it was kept whole;
  // 0xc3 alone would be half of it.
  EXPECT_TRUE(cut.find("\xc3") == std::string::npos || cut.find("\xc3\xa9") != std::string::npos);
}

TEST(KernelNames, ChildrenOfOneNameEachGetTheirOwn) {
  // Shared by the three calls: the first takes "same.txt" as it is, so the later two must differ.
  std::unordered_set<std::string> taken;
  std::set<std::string> shown;
  for (const char* id : {"wsfi:1", "wsfi:2", "wsfi:3"})
    shown.insert(unique_kernel_name("same.txt", id, taken));
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown.contains("same.txt"));
}

// A name the kernel asks for is taken as an item's own only when no safe form or tag can
// have made it: every form made above is refused, the plain names are kept.
TEST(KernelNames, OnlyANameNoFormCanHaveMadeIsAnItemsOwn) {
  std::unordered_set<std::string> taken;
  std::vector<std::string> made;
  for (const char* id : {"wsfi:1", "wsfi:2", "wsfi:3"})
    made.push_back(unique_kernel_name("same.txt", id, taken));
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a/b"),
                                  std::string("nul\0in", 6), std::string(5000, 'x')})
    made.push_back(kernel_name(name, "wsfi:1"));
  for (const std::string& shown : made) EXPECT_EQ(is_own_name(shown), shown == "same.txt") << shown;
  // Near misses of a tag that must still pass, such as seven digits, a "g" or capital "A" in the
  // eighth place, or no space before the "~".
  for (const char* own : {"plain name.txt", "a ~b", "x ~0123456", "x ~0123456g", "x~01234567",
                          "x ~0123456A", "(unnamed)", "~01234567"})
    EXPECT_TRUE(is_own_name(own)) << own;
  EXPECT_FALSE(is_own_name(std::string(256, 'n')));
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
