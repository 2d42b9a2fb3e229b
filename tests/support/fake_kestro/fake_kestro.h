// The fake Kestro service: a `FakeServer` (real HTTP on 127.0.0.1, recorder, scripted answers
// and faults) together with the in-memory account its routes serve. Routes of the service's
// API are registered on it by the tests and helpers of the API calls.
//
// A second plain `FakeServer` on another port stands in for a foreign host, for example as
// the target of a redirect.
//
// Thread safety and failures as for `FakeServer` and `FakeAccount`.
#pragma once

#include "support/fake_kestro/account.h"
#include "support/fake_kestro/fake_server.h"

namespace kestro::testing {

class FakeKestro : public FakeServer {
 public:
  FakeKestro() = default;
  // Serves up to `threads` requests at a time (see `FakeServer`).
  explicit FakeKestro(std::size_t threads) : FakeServer(threads) {}
  // Stops the server before the account goes away: handlers may still be reading it.
  ~FakeKestro() override { stop(); }

  FakeAccount& account() { return account_; }
  const FakeAccount& account() const { return account_; }

 private:
  FakeAccount account_;
};

}  // namespace kestro::testing
