// Process entry of the main application: prepares the process, then hands over to `run`.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/run.h"

namespace {

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that nothing the program
// opens later takes their place and receives its standard output.
void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_descriptors();
  // A write to a closed pipe or socket fails with EPIPE instead of ending the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fputs("fatal runtime error: cannot ignore SIGPIPE\n", stderr);
    std::abort();
  }
  return kestro::lib::run(std::vector<std::string>(argv, argv + argc));
}
