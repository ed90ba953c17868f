// The video codecs the host encodes.
#pragma once

namespace media {

// H.264 (Constrained Baseline) for every viewer that takes it; VP8 for one that does not.
enum class Codec { kH264 = 0, kVP8 = 1 };

}  // namespace media
