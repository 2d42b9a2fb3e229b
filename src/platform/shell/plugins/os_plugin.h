// The OS information plugin ("plugin:os|<command>"): platform, os_type, family, arch, version,
// exe_extension, locale and hostname, each answering the value of os_info.h ("linux" for the
// platform on this build). The capability table grants every command but hostname.
#pragma once

#include "platform/shell/app.h"
#include "platform/shell/os_info.h"

namespace kestro::shell {

class OsPlugin final : public Plugin {
 public:
  explicit OsPlugin(OsInfo info = read_os_info()) : info_(std::move(info)) {}
  std::string name() const override { return "os"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;

 private:
  OsInfo info_;
};

}  // namespace kestro::shell
