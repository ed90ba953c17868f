// JSON forms of the media records. Include only from .cc files (nlohmann-json is heavy).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "media/display.h"
#include "media/source.h"

namespace media {

// {"id","name","x","y","w","h","primary"}; "primary" only when true.
base::Json ToJson(const Display& d);
// The reverse; "media: bad display record" when a field is missing or of the wrong type.
base::Result<Display> DisplayFromJson(const base::Json& j);
// {"capture","note","encoder","chroma","capture_ms","convert_ms","encode_ms"}; "note",
// "encoder" and "chroma" only when not empty.
base::Json ToJson(const Perf& p);

// For nlohmann's conversions (j = display; j = list_of_displays).
void to_json(base::Json& j, const Display& d);
void to_json(base::Json& j, const Perf& p);

}  // namespace media
