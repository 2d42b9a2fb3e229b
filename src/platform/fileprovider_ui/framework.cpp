/*
 * Registers three run-time classes and supplies the C++ functions that answer their messages.
 * Object state lives in ivars found by name at run time, so each accessor first asks the object's
 * class for the offset, which lets subclasses with ivars of their own share the code. The view and
 * context slots own a reference and change through one helper, while the completion count is an
 * atomic. The classes have to be loaded before an instance is made; making a context does this
 * itself, while making an instance by name does not.
 */
#include "platform/fileprovider_ui/framework.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/objc/class_description.h"

namespace kestro::platform::fileprovider_ui {

namespace {

using objc::Object;

constexpr std::string_view kViewIvar = "_view";
constexpr std::string_view kContextIvar = "_extensionContext";
constexpr std::string_view kCompletionsIvar = "_completions";

const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

// Gives a reference to the slot itself, so callers can both read and replace it. The class of
// `self` must declare or inherit an ivar of that name holding an object pointer.
Object*& object_ivar(Object* self, std::string_view name) {
  const std::size_t offset = *self->cls().ivar_offset(name);
  return *reinterpret_cast<Object**>(self->ivar_storage(offset));
}

std::atomic<int>& completions_ivar(Object* self) {
  const std::size_t offset = *self->cls().ivar_offset(kCompletionsIvar);
  return *reinterpret_cast<std::atomic<int>*>(self->ivar_storage(offset));
}

// The new value is retained before the old one is released, so storing the same object again
// cannot free it. The slot is updated before the release, so a dealloc that the release triggers
// no longer finds the old pointer there.
void replace(Object*& slot, Object* value) {
  if (value != nullptr) value->retain();
  Object* old = slot;
  slot = value;
  if (old != nullptr) old->release();
}

// FPUIActionExtensionViewController
Object* controller_view(Object* self) { return object_ivar(self, kViewIvar); }
void controller_set_view(Object* self, Object* view) {
  replace(object_ivar(self, kViewIvar), view);
}
Object* controller_context(Object* self) { return object_ivar(self, kContextIvar); }
void controller_load_view(Object*) {}
// The type encoding calls both arguments objects, but they are pointers to C++ values, so an
// override must take exactly these parameter types.
void controller_prepare(Object*, const std::string*, const std::vector<std::string>*) {}
void controller_dealloc(Object* self) {
  replace(object_ivar(self, kViewIvar), nullptr);
  replace(object_ivar(self, kContextIvar), nullptr);
  // The superclass's dealloc goes last, because the ivars must not be touched after it.
  objc::send_super<void>(nsobject(), self, "dealloc");
}

// NSExtensionContext
Object* context_init(Object* self) {
  // Placement new begins the life of the atomic in the raw ivar storage, so it must run before a
  // `completeRequest` or a read of the count.
  new (self->ivar_storage(*self->cls().ivar_offset(kCompletionsIvar))) std::atomic<int>(0);
  return objc::send_super<Object*>(nsobject(), self, "init");
}
// A count rather than a flag, so a request completed twice reads as 2.
void context_complete(Object* self) { completions_ivar(self).fetch_add(1); }

// A failed registration ends the process, so callers can go on as if the class exists.
const objc::Class* must_register(const objc::ClassDescription& description,
                                 const objc::ImplementationLookup& lookup) {
  auto made = objc::register_described_class(description, lookup);
  if (!made) {
    std::fprintf(stderr, "Cannot load the class %.*s: %s\n",
                 static_cast<int>(description.name.size()), description.name.data(),
                 made.error().message().c_str());
    std::abort();
  }
  return *made;
}

void register_classes() {
  // This class lists no methods, so the lookup is not called and its null answer does no harm.
  must_register({kViewClassName, "NSObject", {}, {}},
                [](std::string_view) -> objc::Imp { return nullptr; });

  static constexpr std::array context_steps = {objc::method("init", "@@:"),
                                               objc::method("completeRequest", "v@:")};
  static constexpr std::array context_ivars = {objc::IvarDescription{
      kCompletionsIvar, "i", sizeof(std::atomic<int>), alignof(std::atomic<int>)}};
  must_register({kExtensionContextClassName, "NSObject", context_steps, context_ivars},
                [](std::string_view selector) -> objc::Imp {
                  if (selector == "init") return objc::to_imp(&context_init);
                  // The lookup is asked just for the selectors in the steps, so what remains here
                  // is `completeRequest`. A method added to the steps needs its own branch, or it
                  // would count completions instead.
                  return objc::to_imp(&context_complete);
                });

  static constexpr std::array controller_steps = {
      objc::method("dealloc", "v@:"),
      objc::method("view", "@@:"),
      objc::method("setView:", "v@:@"),
      objc::method("extensionContext", "@@:"),
      objc::method("loadView", "v@:"),
      objc::method("prepareForActionWithIdentifier:itemIdentifiers:", "v@:@@")};
  static constexpr std::array controller_ivars = {
      objc::IvarDescription{kViewIvar, "@", sizeof(Object*), alignof(Object*)},
      objc::IvarDescription{kContextIvar, "@", sizeof(Object*), alignof(Object*)}};
  must_register({kActionViewControllerClassName, "NSObject", controller_steps, controller_ivars},
                [](std::string_view selector) -> objc::Imp {
                  if (selector == "dealloc") return objc::to_imp(&controller_dealloc);
                  if (selector == "view") return objc::to_imp(&controller_view);
                  if (selector == "setView:") return objc::to_imp(&controller_set_view);
                  if (selector == "extensionContext") return objc::to_imp(&controller_context);
                  if (selector == "loadView") return objc::to_imp(&controller_load_view);
                  // As above, the last return stands for the one selector not tested: the prepare
                  // message.
                  return objc::to_imp(&controller_prepare);
                });
}

}  // namespace

void load_framework_classes() {
  static std::once_flag loaded;
  // A thread that arrives during the first registration waits for it to end, so the classes are
  // there for every caller on return.
  std::call_once(loaded, register_classes);
}

objc::Id new_instance(std::string_view class_name) {
  const objc::Class* cls = objc::Runtime::shared().find_class(class_name);
  if (cls == nullptr) return {};
  // The object that `init` answers is kept, not the one from `alloc`, since an initializer may
  // answer a different one.
  Object* object = objc::send<Object*>(Object::alloc(*cls), "init");
  return objc::Id::adopt(object);
}

objc::Id new_extension_context() {
  load_framework_classes();
  return new_instance(kExtensionContextClassName);
}

int completions(Object* context) { return completions_ivar(context).load(); }

void set_extension_context(Object* controller, Object* context) {
  replace(object_ivar(controller, kContextIvar), context);
}

}  // namespace kestro::platform::fileprovider_ui
