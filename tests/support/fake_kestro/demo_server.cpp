// The fake Kestro service with the sample account, for `./dev demo`: serves on 127.0.0.1 until
// it gets SIGTERM or SIGINT. Its first line on standard output is the service's address.
#include <signal.h>

#include <cstdio>

#include "support/fake_kestro/demo_account.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  kestro::testing::FakeKestro fake;
  kestro::testing::install_demo_account(fake);
  std::printf("%s\n", fake.base_url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
