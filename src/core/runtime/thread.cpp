#include "core/runtime/thread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "core/log/log.h"

namespace kestro::runtime {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop_lib::core::runtime";

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

TaskFailureSink& sink_slot() {
  static TaskFailureSink sink;
  return sink;
}

void default_sink(const TaskFailure& failure) {
  KESTRO_LOG_ERROR(kLogTarget, "Task ended with an uncaught exception",
                   log::field("thread", failure.thread_name), log::field("error", failure.message));
}

struct StartBlock {
  std::string name;
  std::function<void()> task;
};

void* thread_main(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  // Naming from inside avoids a race with a thread that ends before the creator names it.
  // A failure only leaves the inherited name, so it is ignored.
  if (!start->name.empty()) {
    (void)pthread_setname_np(pthread_self(), start->name.c_str());
  }
  try {
    start->task();
  } catch (...) {
    report_task_failure(TaskFailure{start->name, describe_current_exception()});
  }
  return nullptr;
}

std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

// The requested size raised to the system minimum and rounded up to whole pages; nothing
// when that does not fit in a size_t.
std::optional<std::size_t> round_stack_size(std::size_t requested) {
  long page = sysconf(_SC_PAGESIZE);
  std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t minimum = PTHREAD_STACK_MIN;
  std::size_t size = requested < minimum ? minimum : requested;
  if (size > SIZE_MAX - (page_size - 1)) return std::nullopt;
  return (size + page_size - 1) / page_size * page_size;
}

}  // namespace

std::string truncate_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t end = kMaxThreadNameBytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_task_failure_sink(TaskFailureSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

TaskFailureSink task_failure_sink() {
  std::lock_guard lock(sink_mutex());
  if (sink_slot()) return sink_slot();
  return &default_sink;
}

void report_task_failure(const TaskFailure& failure) {
  TaskFailureSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(failure);
  } else {
    default_sink(failure);
  }
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_),
      running_(std::exchange(other.running_, false)),
      name_(std::move(other.name_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!running_) return;
  running_ = false;
  // Fails only for a thread that is not joinable or is this thread; neither can happen for
  // a handle owned here, except a task joining its own Thread, which is a caller's bug.
  (void)pthread_join(handle_, nullptr);
}

Result<Thread> spawn(ThreadOptions options, std::function<void()> task) {
  std::string name = truncate_thread_name(options.name);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(fmt::format("could not start thread \"{}\": {}", name, errno_text(rc)));
  }
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (options.stack_size != 0) {
    std::optional<std::size_t> stack_size = round_stack_size(options.stack_size);
    int rc = stack_size ? pthread_attr_setstacksize(&attr, *stack_size) : EINVAL;
    if (rc != 0) {
      return fail(fmt::format("could not start thread \"{}\" with a stack of {} bytes: {}", name,
                              options.stack_size, errno_text(rc)));
    }
  }

  auto start = std::make_unique<StartBlock>(StartBlock{name, std::move(task)});
  Thread thread;
  if (int rc = pthread_create(&thread.handle_, &attr, thread_main, start.get()); rc != 0) {
    return fail(fmt::format("could not start thread \"{}\": {}", name, errno_text(rc)));
  }
  start.release();  // the thread owns it now
  thread.running_ = true;
  thread.name_ = std::move(name);
  return thread;
}

}  // namespace kestro::runtime
