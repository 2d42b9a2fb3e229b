// Starting a program without waiting for it, for the custom action's opener: the program is
// spawned from its argument vector (looked up on the search path, never through a shell) with
// the extension's environment and standard streams, and a detached thread reaps it when it
// ends. `run` answers 0 once the program has started; its exit status is never looked at.
// Any thread.
#pragma once

#include "platform/process/process_runner.h"

namespace kestro::extension {

class DetachedProcessRunner final : public platform::process::ProcessRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

}  // namespace kestro::extension
