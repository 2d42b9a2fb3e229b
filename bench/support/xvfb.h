// An X server of the benchmark's own (Xvfb, 1280x1024, no TCP), for benchmarks that start the
// real application with its window: started by the constructor, its display number read back
// through -displayfd, ended (SIGTERM, reaped) by the destructor. `display()` is ":<n>", or
// empty when Xvfb could not be started. Use from one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestro::bench {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kestro::bench
