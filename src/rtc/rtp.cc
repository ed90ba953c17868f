/*
 * Parses and rewrites RTP packets held in memory, and recognises the first packet of a key frame
 * from its payload. ParseLayout checks the bounds of the fixed header, CSRC list and extension
 * block, and the payload and extension functions take their offsets from it. Setting an extension
 * decodes the block into elements, changes that list and builds the packet anew, while payload
 * type and SSRC are overwritten in place. Nothing is shared between calls, so call order is free.
 */
#include "rtc/rtp.h"

#include <utility>

namespace rtc {
namespace {

constexpr size_t kFixedHeader = 12;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;  // upper 12 bits; the low 4 are app bits

struct Element {
  uint8_t id;
  std::vector<uint8_t> data;
};

struct Layout {
  size_t ext_start = 0;  // offset of the extension header (profile), when present
  size_t ext_end = 0;    // offset after the extension block
  bool has_ext = false;
  uint16_t profile = 0;
};

// Every offset is checked against the packet size before it is read, so callers may index up to
// ext_end. With a first byte of 0x92 (version 2, extension bit, two CSRCs) ext_start is 12 + 8 =
// 20, and a length field of 1 puts ext_end at 20 + 4 + 4 = 28.
std::optional<Layout> ParseLayout(std::span<const uint8_t> p) {
  if (p.size() < kFixedHeader || (p[0] >> 6) != 2) return std::nullopt;
  size_t csrc = p[0] & 0x0F;
  Layout l;
  l.ext_start = kFixedHeader + 4 * csrc;
  if (p.size() < l.ext_start) return std::nullopt;
  l.has_ext = (p[0] & 0x10) != 0;
  if (!l.has_ext) {
    // An empty range at the end of the CSRCs: the payload starts here, and a new extension block
    // is inserted here.
    l.ext_end = l.ext_start;
    return l;
  }
  if (p.size() < l.ext_start + 4) return std::nullopt;
  l.profile = uint16_t(p[l.ext_start] << 8 | p[l.ext_start + 1]);
  size_t words = size_t(p[l.ext_start + 2] << 8 | p[l.ext_start + 3]);
  l.ext_end = l.ext_start + 4 + 4 * words;
  if (p.size() < l.ext_end) return std::nullopt;
  return l;
}

bool IsTwoByte(uint16_t profile) {
  return (profile & 0xFFF0) == kTwoByteProfile;
}

// Elements of a one- or two-byte block; nullopt for another profile or a malformed block.
std::optional<std::vector<Element>> ParseElements(std::span<const uint8_t> p, const Layout& l) {
  std::vector<Element> out;
  if (!l.has_ext) return out;
  bool two = IsTwoByte(l.profile);
  if (l.profile != kOneByteProfile && !two) return std::nullopt;
  size_t i = l.ext_start + 4;
  while (i < l.ext_end) {
    uint8_t b = p[i];
    if (b == 0) {  // padding
      i++;
      continue;
    }
    uint8_t id;
    size_t len;
    if (two) {
      // The two-byte form needs its length byte inside the block too; a length of 0 is valid here
      // and gives an empty element.
      if (i + 2 > l.ext_end) return std::nullopt;
      id = b;
      len = p[i + 1];
      i += 2;
    } else {
      id = b >> 4;
      if (id == 15) break;  // reserved: stop parsing
      // The one-byte form stores the length minus one, so 0x31 is id 3 with two data bytes.
      len = (b & 0x0F) + 1u;
      i += 1;
    }
    if (i + len > l.ext_end) return std::nullopt;
    out.push_back({id, std::vector<uint8_t>(p.begin() + i, p.begin() + i + len)});
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::span<const uint8_t>> RTPPayload(std::span<const uint8_t> packet) {
  auto l = ParseLayout(packet);
  if (!l) return std::nullopt;
  size_t end = packet.size();
  if (packet[0] & 0x20) {  // padding: the last byte says how much
    size_t pad = packet[end - 1];
    // The count includes its own byte, so 0 is malformed; a count reaching back into the header is
    // rejected before the subtraction can underflow. Padding that fills the whole remainder leaves
    // an empty payload.
    if (pad == 0 || pad > end - l->ext_end) return std::nullopt;
    end -= pad;
  }
  return packet.subspan(l->ext_end, end - l->ext_end);
}

bool StartsH264Keyframe(std::span<const uint8_t> payload) {
  constexpr uint8_t kIDR = 5, kSPS = 7, kSTAPA = 24, kFUA = 28;
  auto key = [](uint8_t type) { return type == kIDR || type == kSPS; };
  if (payload.empty()) return false;
  uint8_t type = payload[0] & 0x1F;
  // Byte 0 is the aggregation header and bytes 1 and 2 the first unit's size, so that unit's type
  // is in byte 3.
  if (type == kSTAPA) return payload.size() > 3 && key(payload[3] & 0x1F);
  // The second byte carries the start bit and the original unit type; later fragments lack the bit
  // and do not count.
  if (type == kFUA) return payload.size() > 1 && (payload[1] & 0x80) && key(payload[1] & 0x1F);
  return key(type);
}

bool StartsVP8Keyframe(std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  uint8_t b0 = payload[0];
  bool start = b0 & 0x10;
  if (!start || (b0 & 0x07) != 0) return false;  // S set, partition 0
  size_t at = 1;
  if (b0 & 0x80) {  // X: an extension byte, then its fields
    if (payload.size() <= at) return false;
    uint8_t x = payload[at++];
    if (x & 0x80) {  // I: picture ID, 7 or 15 bits
      if (payload.size() <= at) return false;
      // With a 15-bit picture ID and no other fields, at goes from 2 to 4, where the frame tag
      // begins. Skipping may pass the end, which the final size check catches.
      at += (payload[at] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) at++;  // L: TL0PICIDX
    if (x & 0x30) at++;  // T or K: TID/Y/KEYIDX
  }
  // The frame tag's lowest bit is 0 for a key frame.
  return payload.size() > at && (payload[at] & 0x01) == 0;
}

base::Error SetHeaderExtension(std::vector<uint8_t>& packet, uint8_t id,
                               std::span<const uint8_t> data) {
  auto layout = ParseLayout(packet);
  if (!layout) return base::Error::New("rtc: malformed RTP packet");
  auto elems = ParseElements(packet, *layout);
  if (!elems) return base::Error::New("rtc: unsupported RTP header extension block");
  bool two = layout->has_ext && IsTwoByte(layout->profile);
  // The limits follow the form the packet already has, since one block cannot mix both.
  if (two ? (id == 0 || data.size() > 255)
          : (id < 1 || id > 14 || data.empty() || data.size() > 16))
    return base::Error::New("rtc: header extension does not fit");

  bool replaced = false;
  for (auto& e : *elems) {
    if (e.id == id) {
      e.data.assign(data.begin(), data.end());
      replaced = true;
    }
  }
  if (!replaced) elems->push_back({id, std::vector<uint8_t>(data.begin(), data.end())});

  std::vector<uint8_t> block;
  // Keeping the old profile value also preserves the app bits of a two-byte block.
  uint16_t profile = two ? layout->profile : kOneByteProfile;
  block.push_back(uint8_t(profile >> 8));
  block.push_back(uint8_t(profile));
  block.push_back(0);
  block.push_back(0);
  for (auto& e : *elems) {
    if (two) {
      block.push_back(e.id);
      block.push_back(uint8_t(e.data.size()));
    } else {
      block.push_back(uint8_t(e.id << 4 | (e.data.size() - 1)));
    }
    block.insert(block.end(), e.data.begin(), e.data.end());
  }
  while (block.size() % 4) block.push_back(0);
  // The length field counts 32-bit words without the 4-byte block header: one element with two
  // data bytes makes 7 bytes, padded to 8, so 1 word.
  size_t words = (block.size() - 4) / 4;
  block[2] = uint8_t(words >> 8);
  block[3] = uint8_t(words);

  std::vector<uint8_t> out;
  out.reserve(packet.size() + block.size());
  out.insert(out.end(), packet.begin(), packet.begin() + layout->ext_start);
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), packet.begin() + layout->ext_end, packet.end());
  // Needed when the packet had no extension block; otherwise receivers would read the new block as
  // payload.
  out[0] |= 0x10;
  packet = std::move(out);
  return {};
}

std::optional<std::vector<uint8_t>> GetHeaderExtension(std::span<const uint8_t> packet,
                                                       uint8_t id) {
  auto layout = ParseLayout(packet);
  if (!layout) return std::nullopt;
  auto elems = ParseElements(packet, *layout);
  if (!elems) return std::nullopt;
  for (auto& e : *elems)
    if (e.id == id) return e.data;
  return std::nullopt;
}

bool SetPayloadTypeAndSSRC(std::span<uint8_t> packet, uint8_t pt, uint32_t ssrc) {
  if (packet.size() < kFixedHeader) return false;
  packet[1] = uint8_t((packet[1] & 0x80) | (pt & 0x7F));
  packet[8] = uint8_t(ssrc >> 24);
  packet[9] = uint8_t(ssrc >> 16);
  packet[10] = uint8_t(ssrc >> 8);
  packet[11] = uint8_t(ssrc);
  return true;
}

}  // namespace rtc
