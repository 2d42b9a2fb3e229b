// A fixed number of permits shared by threads: what bounds how many of one kind of work run at
// once across every part of the program that does it (for example the listing requests all
// node syncs have in flight for one account).
//
// `acquire` blocks until a permit is free and answers it held (`try_acquire` does not wait); the
// permit goes back when the `Held` is destroyed (or moved from and then destroyed). There is no
// order among waiters.
//
// Thread safety: every member may be called from any thread. Not copyable or movable (held
// permits refer to it); it must outlive every `Held`. Nothing fails.
#pragma once

#include <cstddef>
#include <optional>
#include <semaphore>
#include <utility>

namespace kestro::runtime {

class Permits {
 public:
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->semaphore_.release();
    }

   private:
    friend class Permits;
    explicit Held(Permits* owner) : owner_(owner) {}
    Permits* owner_ = nullptr;
  };

  explicit Permits(std::ptrdiff_t count) : capacity_(count), semaphore_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  Held acquire() {
    semaphore_.acquire();
    return Held(this);
  }
  // A permit when one is free now, none otherwise.
  std::optional<Held> try_acquire() {
    if (!semaphore_.try_acquire()) return std::nullopt;
    return Held(this);
  }

  std::ptrdiff_t capacity() const { return capacity_; }

 private:
  const std::ptrdiff_t capacity_;
  std::counting_semaphore<> semaphore_;
};

}  // namespace kestro::runtime
