/*
 * Checks errno_for against a table of error domains and codes: some pairs have an errno of their
 * own, and the others listed come out as EIO.
 */
#include "platform/fileprovider/mount/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/provider_errors.h"

namespace kestro::platform::fileprovider::mount {
namespace {

TEST(ErrnoMap, EachAnswerOfTheExtensionIsTheErrnoAProgramExpects) {
  struct Case {
    std::string_view domain;
    std::int64_t code;
    int expected;
  };
  // kNoSuchItem stands here under two domains, ENOENT in one and EIO in the other, so a mapping
  // that looked at the code alone would fail a row.
  for (const Case& c : std::vector<Case>{
           {kFileProviderErrorDomain, kNoSuchItem, ENOENT},
           {kFileProviderErrorDomain, kExcludedFromSync, EPERM},
           {kCocoaErrorDomain, kFeatureUnsupported, EPERM},
           {kCocoaErrorDomain, kFileWriteOutOfSpace, ENOSPC},  // no room for the contents
           {kCocoaErrorDomain, kUserCancelled, EINTR},         // the reader went away
           {kFileProviderErrorDomain, kServerUnreachable, EIO},
           {kCocoaErrorDomain, kNoSuchItem, EIO},  // the code counts only in its own domain
           {kHostErrorDomain, 1, EIO},
       }) {
    ProviderError error{"text", std::string(c.domain), c.code};
    EXPECT_EQ(errno_for(error), c.expected) << c.domain << " " << c.code;
  }
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
