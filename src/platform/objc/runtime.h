// A small run-time class registry in the manner of the Objective-C runtime, just large enough
// for the extension classes: classes with a name, a superclass, protocols, methods (selector,
// type encoding, implementation) and instance variables (name, type encoding, size,
// alignment, offset), instances with their instance-variable storage and a reference count,
// and message sending by selector. There is no Objective-C here.
//
// One process-wide registry (`Runtime::shared()`), as the system has one runtime per process.
// It knows the root class "NSObject" (with `init`, which answers the receiver, and `dealloc`,
// which frees the instance) and the protocols of the platform's frameworks (`known_protocols`).
//
// Implementations are plain function pointers (`Imp`) stored type-erased, as the runtime's IMP
// is; `send<R>(object, selector, args...)` calls the implementation found for the selector
// (on the class or a superclass) as `R (*)(Object*, Args...)`. The caller must use the types
// the method was added with; the type encodings are recorded for inspection only.
//
// Threads: the registry is safe to use from any thread (class building and lookups take its
// lock); instances are reference counted atomically; sending a message takes no lock once the
// class is registered. Failures: building a class answers errors (a name already taken, an
// unknown superclass, a duplicate method or instance variable); sending a selector that no class
// in the chain implements is a programming error that stops the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"

namespace kestro::objc {

class Object;
class Class;

// A type-erased method implementation; cast back to its real type by `send`.
using Imp = void (*)();

template <class F>
Imp to_imp(F* function) {
  return reinterpret_cast<Imp>(function);
}

struct Method {
  std::string selector;
  std::string types;
  Imp imp = nullptr;
};

struct Ivar {
  std::string name;
  std::string types;
  std::size_t size = 0;
  std::size_t alignment = 1;
  std::size_t offset = 0;
};

class Class {
 public:
  const std::string& name() const { return name_; }
  const Class* superclass() const { return superclass_; }
  // In the order they were added.
  const std::vector<std::string>& protocols() const { return protocols_; }
  const std::vector<Method>& methods() const { return methods_; }
  const std::vector<Ivar>& ivars() const { return ivars_; }
  std::size_t instance_size() const { return instance_size_; }

  bool conforms_to(std::string_view protocol) const;
  // The implementation of `selector` on this class or the nearest superclass, or null.
  const Method* find_method(std::string_view selector) const;
  bool responds_to(std::string_view selector) const { return find_method(selector) != nullptr; }
  // The offset of an instance variable of this class or a superclass.
  std::optional<std::size_t> ivar_offset(std::string_view name) const;

 private:
  friend class Runtime;
  friend class ClassBuilder;

  std::string name_;
  const Class* superclass_ = nullptr;
  std::vector<std::string> protocols_;
  std::vector<Method> methods_;
  std::vector<Ivar> ivars_;
  std::size_t instance_size_ = 0;
  // Filled at registration: every selector the class answers (its own and inherited ones), so
  // that sending a message costs one lookup.
  std::map<std::string, const Method*, std::less<>> dispatch_;
};

// A class pair under construction; `Runtime::register_class` turns it into a class. Dropping
// a builder without registering disposes of the pair (its name becomes free again).
class ClassBuilder {
 public:
  ClassBuilder(ClassBuilder&&) noexcept;
  ClassBuilder& operator=(ClassBuilder&&) noexcept;
  ~ClassBuilder();

  // Adds the protocol when the runtime knows it; answers whether it did.
  bool add_protocol(std::string_view protocol);
  Status add_method(std::string_view selector, std::string_view types, Imp imp);
  Status add_ivar(std::string_view name, std::size_t size, std::size_t alignment,
                  std::string_view types);

 private:
  friend class Runtime;
  explicit ClassBuilder(std::unique_ptr<Class> cls) : class_(std::move(cls)) {}

  std::unique_ptr<Class> class_;
};

class Runtime {
 public:
  static Runtime& shared();

  // The protocols the platform's frameworks declare (NSObject, the File Provider protocols).
  bool knows_protocol(std::string_view protocol) const;

  // Fails when a class of that name exists or is being built, or the superclass is unknown.
  Result<ClassBuilder> allocate_class_pair(std::string_view name, std::string_view superclass);
  const Class* register_class(ClassBuilder builder);
  // The registered class of that name, or null.
  const Class* find_class(std::string_view name) const;

 private:
  Runtime();
  friend class ClassBuilder;
  void dispose(const std::string& name);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Class>> classes_;
  std::vector<std::string> pending_;
};

// An instance: its class, a reference count and the instance-variable storage (zeroed at
// allocation, as the runtime's alloc does), in one block with the object: a listing makes an
// instance for every item.
class Object {
 public:
  const Class& cls() const { return *class_; }

  // The storage of the instance variable at `offset` (from `Class::ivar_offset`).
  std::byte* ivar_storage(std::size_t offset) { return storage_ + offset; }
  const std::byte* ivar_storage(std::size_t offset) const { return storage_ + offset; }

  void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
  // The last release sends `dealloc`.
  void release();

  // Allocates an instance with a count of one; NSObject's `dealloc` frees it.
  static Object* alloc(const Class& cls);
  static void free(Object* object);

 private:
  Object(const Class& cls, std::byte* storage) : class_(&cls), storage_(storage) {}

  const Class* class_;
  std::atomic<std::int64_t> count_{1};
  std::byte* storage_;  // right after the object, in its block
};

// Stops the process: a message nobody implements.
[[noreturn]] void unrecognized_selector(const Object& object, std::string_view selector);

template <class R, class... Args>
R send_with(const Method* method, Object* object, Args... args) {
  return reinterpret_cast<R (*)(Object*, Args...)>(method->imp)(object, std::move(args)...);
}

// Sends `selector` to `object` (see the file comment).
template <class R, class... Args>
R send(Object* object, std::string_view selector, Args... args) {
  const Method* method = object->cls().find_method(selector);
  if (method == nullptr) unrecognized_selector(*object, selector);
  return send_with<R, Args...>(method, object, std::move(args)...);
}

// Sends `selector` to the implementation of `superclass` (a `[super ...]` call).
template <class R, class... Args>
R send_super(const Class& superclass, Object* object, std::string_view selector, Args... args) {
  const Method* method = superclass.find_method(selector);
  if (method == nullptr) unrecognized_selector(*object, selector);
  return send_with<R, Args...>(method, object, std::move(args)...);
}

// A strong reference: retains on copy, releases when it goes (an autoreleased object handed
// out is such a reference).
class Id {
 public:
  Id() = default;
  // Takes over one reference the caller owns.
  static Id adopt(Object* object) {
    Id id;
    id.object_ = object;
    return id;
  }
  Id(const Id& other) : object_(other.object_) {
    if (object_) object_->retain();
  }
  Id(Id&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Id& operator=(Id other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Id() {
    if (object_) object_->release();
  }

  Object* get() const { return object_; }
  Object* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Object* object_ = nullptr;
};

}  // namespace kestro::objc
