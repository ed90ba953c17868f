/*
 * Decodes, checks, quotes, trims and hex-encodes strings that should hold UTF-8 but may not.
 * Validation, quoting and Unicode trimming all walk the text through DecodeRune, which moves the
 * index forward by at least one byte even on bad input, so their loops end. NeedsQuote and Quote
 * judge characters by the same IsPrintRune table. No state is kept between calls, and the trim
 * functions return views into the caller's bytes, which must outlive them.
 */
#include "base/strings.h"

#include <cctype>

namespace base {

// The lead byte gives the count n of continuation bytes, the first payload bits and the smallest
// value that needs this length. E2 82 AC starts with r = 2, goes to 0x82, then 0x20AC, and i moves
// by 3. The caller must ensure i < s.size(), as the first byte is read unchecked.
int32_t DecodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n;
  int32_t r;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // i + n is the index of the last byte needed, so a sequence cut off by the end of s is refused
  // before the loop could read past it.
  if (i + static_cast<size_t>(n) >= s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a character right after it is still found: in C3 41, the
      // 41 is decoded next as 'A'.
      ++i;
      return -1;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms (C0 80 gives 0, below the min of 0x80), surrogates and values past U+10FFFF are
  // refused although their bit patterns fit.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += n + 1;
  return r;
}

// Uses the same length limits as DecodeRune: U+00E9 is below 0x800 and becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (DecodeRune(s, i) < 0) return false;
  }
  return true;
}

bool IsPrintRune(int32_t r) {
  // Callers pass DecodeRune's result straight in, so its -1 has to count as not printable.
  if (r < 0) return false;
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width/format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xF0000) return false;            // supplementary private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    int32_t r = DecodeRune(s, i);
    // The space needs its own test because IsPrintRune accepts it.
    if (r == ' ' || r == '=' || r == '"' || !IsPrintRune(r)) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      // r is -1 for every bad byte, so the byte itself is read back from start: a lone FF becomes
      // \xff.
      auto b = static_cast<uint8_t>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r == ' ' || IsPrintRune(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string HexEncode(std::span<const uint8_t> b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string HexEncode(std::string_view b) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // DecodeRune's -1 ends up here too and is no space, which makes trimming stop at a bad byte.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!IsUnicodeSpace(DecodeRune(s, next))) break;
    i = next;
  }
  s.remove_prefix(i);
  // From the end: step back over continuation bytes to the start of the last rune.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // A character has at most four bytes, so the search goes back no further, however long a run
    // of continuation bytes is.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t next = start;
    int32_t r = DecodeRune(s, next);
    // The decoded character must end exactly at the end of s. With a space followed by a stray 80,
    // start lands on the space but next stops one byte short, so both bytes stay.
    if (next != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Works byte by byte in the C locale; in the default "C" locale only A to Z change. The cast
  // matters because tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace base
