// JSON form of Caps, for code that already speaks nlohmann-json (include from .cc files).
#pragma once

#include "actions/actions.h"
#include "base/json.h"

namespace actions {

void to_json(base::Json& j, const Caps& c);
// Missing keys read as false.
void from_json(const base::Json& j, Caps& c);

}  // namespace actions
