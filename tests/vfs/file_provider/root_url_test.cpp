/*
 * Scripts the fake system's reply to the URL request and checks what the root lookup makes of it:
 * a path or nothing. A non-empty path wins even beside an error, and an error reply without a path
 * is logged at debug level. An unregistered domain ends the lookup before the request is made,
 * while a missing extension bundle does not.
 */
#include "vfs/file_provider/root_url.h"

#include <gtest/gtest.h>

#include "domain_fixture.h"

namespace kestro::vfs::file_provider {
namespace {

namespace pfp = platform::fileprovider;
using test::kDomainTarget;

class RootUrlTest : public test::DomainTest {};

TEST_F(RootUrlTest, Answers) {
  const pfp::ProviderError error{"nope", "NSFileProviderErrorDomain", -1};
  struct Case {
    const char* name;
    pfp::Behaviour behaviour;
    std::optional<std::string> path;
    // An error sent along with the path in an ordinary reply; one that takes the place of the
    // reply sits in behaviour.
    std::optional<pfp::ProviderError> error;
    std::optional<std::string> answer;
    bool logged;
  };
  const std::vector<Case> cases{
      {"path",
       {},
       "/home/u/Library/CloudStorage/Kestro",
       {},
       "/home/u/Library/CloudStorage/Kestro",
       false},
      {"path and error", {}, "/root/folder", error, "/root/folder", false},
      {"empty path", {}, "", {}, std::nullopt, false},
      {"error only", {pfp::Reply::Fail, error}, {}, {}, std::nullopt, true},
      {"neither", {}, {}, {}, std::nullopt, false},
      {"dropped", {pfp::Reply::Drop, {}}, {}, {}, std::nullopt, false},
      {"no answer in time", {pfp::Reply::Hang, {}}, "/late", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    system_->set_user_visible_url(c.behaviour, c.path, c.error);
    EXPECT_EQ(get_user_visible_root_url(env_), c.answer);
    EXPECT_EQ(capture_.contains(log::Level::Debug, kDomainTarget, "getUserVisibleURL failed"),
              c.logged);
  }
  EXPECT_EQ(system_->answer_hung(), 1u);  // the late answer goes nowhere
  EXPECT_EQ(system_->arguments_of("url").back(), pfp::kRootContainerItemIdentifier);
}

TEST_F(RootUrlTest, UnregisteredDomainAnswersNothingAtOnce) {
  system_->set_registered(false);
  // Set to hang so that a request made here would cost the full wait as well as show up in the
  // record.
  system_->set_user_visible_url({pfp::Reply::Hang, {}}, "/x");
  EXPECT_EQ(get_user_visible_root_url(env_), std::nullopt);
  EXPECT_TRUE(system_->arguments_of("url").empty());
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(RootUrlTest, DoesNotAskForTheExtensionBundle) {
  remove_extension();
  system_->set_user_visible_url({}, "/root");
  EXPECT_EQ(get_user_visible_root_url(env_), "/root");
}

}  // namespace
}  // namespace kestro::vfs::file_provider
