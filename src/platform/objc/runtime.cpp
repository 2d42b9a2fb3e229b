/*
 * Keeps one process-wide table of classes assembled at run time, and creates and frees their
 * instances. allocate_class_pair reserves a name in pending_ and hands out a builder; the class
 * can be found by name once register_class has moved it into classes_ and filled its dispatch
 * table. From then on the class is not changed, so sending a message reads it without the lock,
 * which guards classes_ and pending_.
 */
#include "platform/objc/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestro::objc {

namespace {

constexpr std::array<std::string_view, 9> kKnownProtocols = {
    "NSObject",
    "NSFileProviderEnumerating",
    "NSFileProviderReplicatedExtension",
    "NSFileProviderCustomAction",
    "NSFileProviderEnumerator",
    "NSFileProviderItem",
    "NSFileProviderItemDecorating",
    "NSExtensionRequestHandling",
    "NSFileProviderServicing",
};

Object* nsobject_init(Object* self) { return self; }
void nsobject_dealloc(Object* self) { Object::free(self); }

// Rounds up to a multiple of the alignment: 9 with alignment 8 gives 16 / 8 * 8 = 16. Alignments 0
// and 1 return the value as it is, which also avoids a division by zero.
constexpr std::size_t align_up(std::size_t value, std::size_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace

bool Class::conforms_to(std::string_view protocol) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_) {
    if (std::find(c->protocols_.begin(), c->protocols_.end(), protocol) != c->protocols_.end())
      return true;
  }
  return false;
}

const Method* Class::find_method(std::string_view selector) const {
  // Registration copies inherited selectors into dispatch_, so a miss here is final. The table is
  // empty while a class is being built and for NSObject, which the constructor stores without
  // register_class; both use the walk below.
  if (!dispatch_.empty()) {
    auto found = dispatch_.find(selector);
    return found == dispatch_.end() ? nullptr : found->second;
  }
  for (const Class* c = this; c != nullptr; c = c->superclass_) {
    for (const Method& m : c->methods_) {
      if (m.selector == selector) return &m;
    }
  }
  return nullptr;
}

std::optional<std::size_t> Class::ivar_offset(std::string_view name) const {
  for (const Class* c = this; c != nullptr; c = c->superclass_) {
    for (const Ivar& ivar : c->ivars_) {
      if (ivar.name == name) return ivar.offset;
    }
  }
  return std::nullopt;
}

ClassBuilder::ClassBuilder(ClassBuilder&&) noexcept = default;
ClassBuilder& ClassBuilder::operator=(ClassBuilder&&) noexcept = default;

ClassBuilder::~ClassBuilder() {
  if (class_) Runtime::shared().dispose(class_->name_);
}

bool ClassBuilder::add_protocol(std::string_view protocol) {
  if (!Runtime::shared().knows_protocol(protocol)) return false;
  if (std::find(class_->protocols_.begin(), class_->protocols_.end(), protocol) ==
      class_->protocols_.end())
    class_->protocols_.emplace_back(protocol);
  return true;
}

Status ClassBuilder::add_method(std::string_view selector, std::string_view types, Imp imp) {
  for (const Method& m : class_->methods_) {
    if (m.selector == selector)
      return fail(fmt::format("{} already has a method {}", class_->name_, selector));
  }
  class_->methods_.push_back(Method{std::string(selector), std::string(types), imp});
  return ok();
}

Status ClassBuilder::add_ivar(std::string_view name, std::size_t size, std::size_t alignment,
                              std::string_view types) {
  // This lookup includes the superclasses, so an inherited name is refused too; add_method checks
  // just the class's own methods and so permits overriding.
  if (class_->ivar_offset(name))
    return fail(fmt::format("{} already has an instance variable {}", class_->name_, name));
  // Offsets continue after the superclass's variables. With 8 bytes at offset 0 and 1 byte at
  // offset 8 the size is 9, and a further variable aligned to 8 starts at 16.
  const std::size_t offset = align_up(class_->instance_size_, alignment);
  class_->ivars_.push_back(Ivar{std::string(name), std::string(types), size, alignment, offset});
  class_->instance_size_ = offset + size;
  return ok();
}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime();  // lives until the process ends, like the runtime
  return *runtime;
}

Runtime::Runtime() {
  auto root = std::make_unique<Class>();
  root->name_ = "NSObject";
  root->protocols_.emplace_back("NSObject");
  root->methods_.push_back(Method{"init", "@@:", to_imp(&nsobject_init)});
  root->methods_.push_back(Method{"dealloc", "v@:", to_imp(&nsobject_dealloc)});
  classes_.emplace("NSObject", std::move(root));
}

bool Runtime::knows_protocol(std::string_view protocol) const {
  return std::find(kKnownProtocols.begin(), kKnownProtocols.end(), protocol) !=
         kKnownProtocols.end();
}

Result<ClassBuilder> Runtime::allocate_class_pair(std::string_view name,
                                                  std::string_view superclass) {
  std::lock_guard lock(mutex_);
  const std::string key(name);
  if (key.empty() || classes_.count(key) != 0 ||
      std::find(pending_.begin(), pending_.end(), key) != pending_.end())
    return fail(fmt::format("a class named \"{}\" exists already", name));
  auto super = classes_.find(std::string(superclass));
  if (super == classes_.end()) return fail(fmt::format("unknown superclass \"{}\"", superclass));
  auto cls = std::make_unique<Class>();
  cls->name_ = key;
  cls->superclass_ = super->second.get();
  cls->instance_size_ = super->second->instance_size_;
  pending_.push_back(key);
  // A moved-from builder holds a null class_, so its destructor does not call dispose, which would
  // lock mutex_ again while it is held here.
  return ClassBuilder(std::move(cls));
}

const Class* Runtime::register_class(ClassBuilder builder) {
  std::unique_ptr<Class> cls = std::move(builder.class_);
  std::lock_guard lock(mutex_);
  std::erase(pending_, cls->name_);
  for (const Class* c = cls.get(); c != nullptr; c = c->superclass_) {
    // The pointers stay valid because the methods_ vectors of registered classes no longer grow.
    for (const Method& m : c->methods_) cls->dispatch_.emplace(m.selector, &m);  // nearest wins
  }
  const Class* out = cls.get();
  classes_.emplace(cls->name_, std::move(cls));
  return out;
}

const Class* Runtime::find_class(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(std::string(name));
  return found == classes_.end() ? nullptr : found->second.get();
}

void Runtime::dispose(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase(pending_, name);
}

namespace {

// Where the instance variables start in an instance's block: aligned for any of them.
constexpr std::size_t kStorageOffset = align_up(sizeof(Object), alignof(std::max_align_t));

}  // namespace

Object* Object::alloc(const Class& cls) {
  // The extra byte keeps the storage non-empty for a class without instance variables.
  const std::size_t storage_size = cls.instance_size() + 1;
  void* block = ::operator new(kStorageOffset + storage_size);
  std::byte* storage = static_cast<std::byte*>(block) + kStorageOffset;
  std::memset(storage, 0, storage_size);
  return new (block) Object(cls, storage);
}

void Object::free(Object* object) {
  // The object was constructed in a raw block, so it is destroyed by hand before the block goes.
  // What the instance variables point to is not released here; a class's own dealloc has to do
  // that first.
  object->~Object();
  ::operator delete(object);
}

void Object::release() {
  // fetch_sub answers the old count, so 1 means this was the last reference. The acquire-release
  // order makes writes by other threads before their releases visible to dealloc.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) send<void>(this, "dealloc");
}

void unrecognized_selector(const Object& object, std::string_view selector) {
  std::fprintf(stderr, "-[%s %.*s]: unrecognized selector sent to instance\n",
               object.cls().name().c_str(), static_cast<int>(selector.size()), selector.data());
  std::abort();
}

}  // namespace kestro::objc
