#pragma once

#include "common/json/json_value.h"

namespace JSON {

// Replaces the value of every object member named "password" (any letter case, at any depth) with "***",
// for trees that are about to be logged. True when it replaced any.
bool MaskPasswords(Value& root);

}  // namespace JSON
