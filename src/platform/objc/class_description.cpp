/*
 * Turns a description into a registered class: it opens a class pair, adds protocols and methods
 * in the listed order, then ivars, and registers last. The first failure ends the work before
 * registration.
 */
#include "platform/objc/class_description.h"

#include <fmt/format.h>

namespace kestro::objc {

Result<const Class*> register_described_class(const ClassDescription& description,
                                              const ImplementationLookup& implementation) {
  KESTRO_ASSIGN_OR_RETURN(ClassBuilder builder, Runtime::shared().allocate_class_pair(
                                                    description.name, description.superclass));
  for (const ClassStep& step : description.steps) {
    if (step.kind == ClassStep::Kind::Protocol) {
      builder.add_protocol(step.name);  // an unknown protocol is skipped
      continue;
    }
    Imp imp = implementation(step.name);
    // Checked before adding, so a selector the lookup does not know stops the registration instead
    // of leaving a method without code.
    if (imp == nullptr)
      return fail(fmt::format("no implementation of {} for {}", step.name, description.name));
    KESTRO_TRY(builder.add_method(step.name, step.types, imp));
  }
  for (const IvarDescription& ivar : description.ivars) {
    KESTRO_TRY(builder.add_ivar(ivar.name, ivar.size, ivar.alignment, ivar.types));
  }
  // Ivars must be in place by now, since registration fixes the instance layout.
  return Runtime::shared().register_class(std::move(builder));
}

}  // namespace kestro::objc
