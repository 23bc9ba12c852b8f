// Constraints between option values of one feature: the ordered-integer
// test, given the values through a lookup so the manifest reader can pass
// the declared defaults and the selection editor the chosen values.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "mods/mod_manifest.h"

namespace TarnwheelV4 {

// Option id -> value text.
using ModValueLookup = std::function<std::string(const std::string& option_id)>;

// False without a message for a constraint of another kind; with the reason
// ("constraint references a non-integer value", "<A> must be less than or
// equal to <B>", ...) when a pair breaks the direction.
bool mod_constraint_check_ordered(const ModPackage& package, const ModConstraint& constraint,
                                  const ModValueLookup& value, std::string* message);

}  // namespace TarnwheelV4
