// RTP header work done on ready-made packets: header-extension elements (RFC 8285) and the
// fields the connection owns (payload type, SSRC).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rtc {

// Header-extension URIs the video track negotiates.
inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Adds the extension element `id` with `data` to the packet, or replaces it when present.
// A packet without extensions gets a one-byte-header block; a packet that already has a
// one- or two-byte-header block keeps its form. One-byte elements take ids 1..14 and 1..16
// bytes of data. Errors for a malformed packet or an element that does not fit the form.
base::Error SetHeaderExtension(std::vector<uint8_t>& packet, uint8_t id,
                               std::span<const uint8_t> data);

// The data of extension element `id`, or nullopt when the packet has none.
std::optional<std::vector<uint8_t>> GetHeaderExtension(std::span<const uint8_t> packet, uint8_t id);

// The payload of an RTP packet: after the CSRCs and the extension block, before any padding.
// nullopt for a malformed packet.
std::optional<std::span<const uint8_t>> RTPPayload(std::span<const uint8_t> packet);

// Whether an H.264 RTP payload (RFC 6184) starts a key frame: an SPS or an IDR slice, alone,
// as the first unit of an aggregation packet or as the start of a fragmented unit.
bool StartsH264Keyframe(std::span<const uint8_t> payload);

// Whether a VP8 RTP payload (RFC 7741) is the first packet of a key frame: the start of
// partition 0 whose frame tag says key frame.
bool StartsVP8Keyframe(std::span<const uint8_t> payload);

// Overwrites payload type (the marker bit stays) and SSRC. False for a packet too short.
bool SetPayloadTypeAndSSRC(std::span<uint8_t> packet, uint8_t pt, uint32_t ssrc);

}  // namespace rtc
