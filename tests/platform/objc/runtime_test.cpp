/*
 * Registers classes with the runtime from constexpr descriptions and checks the result:
 * superclass, protocols, method order, ivar offsets, message dispatch and disposal. Three tests
 * share kSteps, kIvars and lookup(), which supplies the implementation for each method step. Each
 * uses its own class name, because a registered name stays taken in the shared runtime. The last
 * test only reads the constant descriptions of the extension classes and registers nothing.
 */
#include "platform/objc/runtime.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/objc/class_description.h"
#include "platform/objc/extension_classes.h"

namespace kestro::objc {
namespace {

// Shared by every class built from kSteps, so a test that counts must reset it first.
int g_deallocs = 0;

std::string name_of(Object*) { return "widget"; }
Object* init_counting(Object* self) {
  static const Class* super = Runtime::shared().find_class("NSObject");
  return send_super<Object*>(*super, self, "init");
}
void dealloc_counting(Object* self) {
  ++g_deallocs;
  // Counts first and hands over to NSObject last, since self must not be used once the superclass
  // has run its dealloc.
  send_super<void>(*Runtime::shared().find_class("NSObject"), self, "dealloc");
}

// Protocol and method steps are mixed on purpose, to show that each kind keeps its own order.
// NoSuchProtocol is unknown to the runtime; registration passes over it and still succeeds. In the
// type strings, "@@:" returns an object and "v@:" returns nothing, both taking self and the
// selector.
constexpr std::array kSteps = {
    protocol("NSObject"),           protocol("NoSuchProtocol"), method("name", "@@:"),
    protocol("NSFileProviderItem"), method("init", "@@:"),      method("dealloc", "v@:"),
};
// The 8-byte ivar comes first, so the one-byte flag lands at offset 8.
constexpr std::array kIvars = {IvarDescription{"ivars", "[8Q]", 8, 8},
                               IvarDescription{"drop_flag", "C", 1, 1}};

Imp lookup(std::string_view selector) {
  if (selector == "name") return to_imp(&name_of);
  if (selector == "init") return to_imp(&init_counting);
  if (selector == "dealloc") return to_imp(&dealloc_counting);
  // A null answer for a method step makes the whole registration fail.
  return nullptr;
}

TEST(ObjcRuntime, RegistersADescribedClassOnceInTheDescribedOrder) {
  const ClassDescription description{"TestWidget", "NSObject", kSteps, kIvars};
  auto cls = register_described_class(description, lookup);
  ASSERT_TRUE(cls) << cls.error().message();
  EXPECT_EQ((*cls)->superclass(), Runtime::shared().find_class("NSObject"));
  EXPECT_EQ((*cls)->protocols(), (std::vector<std::string>{"NSObject", "NSFileProviderItem"}));
  ASSERT_EQ((*cls)->methods().size(), 3u);
  EXPECT_EQ((*cls)->methods()[0].selector, "name");
  EXPECT_EQ((*cls)->methods()[0].types, "@@:");
  EXPECT_EQ((*cls)->ivar_offset("ivars"), 0u);
  EXPECT_EQ((*cls)->ivar_offset("drop_flag"), 8u);
  EXPECT_FALSE((*cls)->ivar_offset("other"));
  EXPECT_TRUE((*cls)->conforms_to("NSFileProviderItem"));
  EXPECT_FALSE((*cls)->conforms_to("NoSuchProtocol"));

  // The name is taken now, so the same description is refused the second time.
  auto again = register_described_class(description, lookup);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists already"), std::string::npos);
}

TEST(ObjcRuntime, InstancesAnswerMessagesAndDeallocOnTheLastRelease) {
  const ClassDescription description{"TestWidget2", "NSObject", kSteps, kIvars};
  auto cls = register_described_class(description, lookup);
  ASSERT_TRUE(cls);
  g_deallocs = 0;
  Object* raw = Object::alloc(**cls);
  // Offset 8 is where drop_flag lies.
  EXPECT_EQ(*raw->ivar_storage(8), std::byte{0});  // storage starts zeroed
  // The adopted reference is the one from alloc; a further retain here would keep the count below
  // from reaching one.
  Id object = Id::adopt(send<Object*>(raw, "init"));
  EXPECT_EQ(send<std::string>(object.get(), "name"), "widget");
  EXPECT_TRUE(object->cls().responds_to("init"));
  {
    // The copy holds a second reference, so clearing the first handle must not dealloc; leaving
    // the block drops the last one.
    Id copy = object;
    object = Id();
    EXPECT_EQ(g_deallocs, 0);
  }
  EXPECT_EQ(g_deallocs, 1);
}

TEST(ObjcRuntime, AMissingImplementationDisposesOfTheHalfBuiltClass) {
  const ClassDescription description{"TestHalfBuilt", "NSObject", kSteps, kIvars};
  auto none = register_described_class(description, [](std::string_view) { return Imp{}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(Runtime::shared().find_class("TestHalfBuilt"), nullptr);
  EXPECT_TRUE(register_described_class(description, lookup));  // the name is free again
}

TEST(ObjcRuntime, UnknownSuperclassIsRefused) {
  EXPECT_FALSE(Runtime::shared().allocate_class_pair("Orphan", "NoSuchClass"));
}

TEST(ExtensionClasses, DescribeTheThreeClassesWithTheirProtocolOrder) {
  // The indexes pin the order: a step inserted before one of them shifts it and fails here.
  EXPECT_EQ(kExtensionClass.steps.size(), 17u);
  EXPECT_EQ(kExtensionClass.steps[3].name, "NSFileProviderReplicatedExtension");
  EXPECT_EQ(kExtensionClass.steps[11].name, "NSFileProviderCustomAction");
  // This system's own look-up of a child by name, then the partial fetch of contents.
  EXPECT_EQ(kExtensionClass.steps[13].name, "KestroChildLookup");
  EXPECT_EQ(kExtensionClass.steps[15].name, "NSFileProviderPartialContentFetching");
  EXPECT_TRUE(kExtensionClass.ivars.empty());
  EXPECT_EQ(kItemClass.steps[2].name, "NSFileProviderItem");
  EXPECT_EQ(kItemClass.steps.back().name, "decorations");
  ASSERT_EQ(kEnumeratorClass.ivars.size(), 2u);
  EXPECT_EQ(kEnumeratorClass.ivars[0].size, 8u);
  EXPECT_EQ(kEnumeratorClass.ivars[1].types, "C");
}

}  // namespace
}  // namespace kestro::objc
