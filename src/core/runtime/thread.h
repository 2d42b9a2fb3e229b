// Named threads with a chosen stack size, and the one way background tasks are started.
//
// `spawn` runs a task on a new thread (pthreads, so the stack size can be set: the shell
// builds its configuration on a helper thread with an 8 MiB stack). The thread is named with
// pthread_setname_np; the kernel keeps at most 15 bytes, so longer names are cut (at a UTF-8
// character boundary). An exception that escapes the task is caught on that thread and handed
// to the task failure sink instead of ending the process; the default sink logs it at ERROR
// ("Task ended with an uncaught exception", fields `thread` and `error`, target
// `kestro_desktop_lib::core::runtime`). `set_task_failure_sink` replaces it (for example to
// also report the failure elsewhere).
//
// `Thread` owns one running thread and joins it on destruction (like std::jthread, without a
// stop token: a task that must end early takes a CancellationToken, and its owner cancels that
// token before the Thread goes). Move-only; owned and joined by one thread at a time.
//
// Failure: starting a thread can fail (the system's thread limit, a stack size it refuses);
// that is an Error with the system's reason, and the task does not run.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error/error.h"

namespace kestro::runtime {

struct ThreadOptions {
  std::string name;            // the thread's name in the OS (first 15 bytes) and in reports
  std::size_t stack_size = 0;  // in bytes; 0 keeps the system default
};

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Longest thread name the kernel keeps, in bytes.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to at most 15 bytes without splitting a UTF-8 character.
std::string truncate_thread_name(std::string_view name);

// What the failure sink receives when a task ends with an exception.
struct TaskFailure {
  std::string thread_name;
  std::string message;  // the exception's what(), or a note that it was not a std::exception
};

using TaskFailureSink = std::function<void(const TaskFailure&)>;

// Replaces the process-wide sink for failed tasks; an empty function restores the default
// (the log). May be called from any thread; the sink is called on the failing task's thread
// and must not throw.
void set_task_failure_sink(TaskFailureSink sink);

// The sink in use: the one installed, or the default (the log) when none is. A sink that
// wraps another (the crash reporter) takes this first and calls it last.
TaskFailureSink task_failure_sink();

// Hands `failure` to the current sink. For helpers that run tasks on threads of their own.
void report_task_failure(const TaskFailure& failure);

// Describes the exception currently being handled (call inside a catch block).
std::string describe_current_exception();

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins

  bool joinable() const { return running_; }
  void join();
  const std::string& name() const { return name_; }

 private:
  friend Result<Thread> spawn(ThreadOptions options, std::function<void()> task);

  pthread_t handle_{};
  bool running_ = false;
  std::string name_;
};

// Starts `task` on a new thread; see the file comment.
[[nodiscard]] Result<Thread> spawn(ThreadOptions options, std::function<void()> task);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn` on a new thread with the given options, waits for it, and returns its value. An
// exception escaping `fn` becomes the error "thread <name> failed: <what>". When `fn` returns
// a Result, that Result is returned as it is.
template <class F>
auto run_on_thread(ThreadOptions options, F&& fn) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
  std::optional<Out> out;
  std::string failure;
  std::string name = options.name;
  auto body = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace();
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      failure = describe_current_exception();
    }
  };
  Result<Thread> thread = spawn(std::move(options), body);
  if (!thread) return Out(tl::unexpected<Error>(std::move(thread).error()));
  thread->join();
  if (!out) return Out(fail(fmt::format("thread {} failed: {}", name, failure)));
  return std::move(*out);
}

}  // namespace kestro::runtime
