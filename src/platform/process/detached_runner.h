// Starting a program without waiting for it (the custom action's opener): the program is
// spawned from its argument vector like every child (platform/process/spawn.h), with this
// process's environment and standard streams, and a detached thread reaps it when it ends.
// `run` answers 0 once the program has started; its exit status is never looked at.
// Any thread.
#pragma once

#include "platform/process/process_runner.h"

namespace kestro::platform::process {

class DetachedProcessRunner final : public ProcessRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

}  // namespace kestro::platform::process
