/*
 * Wraps the C clipboard functions in C++ types, copying each returned buffer and then freeing it.
 * A null from a read becomes an empty value, not an error; only the writes report errors. File
 * lists cross the C interface as one string with a path per line.
 */
#include "clipboard/native.h"

#include <cstdlib>

namespace clipboard {

uint64_t seq() {
  return cr_clip_seq();
}

base::Result<std::string> readText() {
  char* s = cr_clip_read();
  if (!s) return std::string();
  std::string out(s);
  std::free(s);
  return out;
}

base::Result<std::vector<std::string>> readFiles() {
  char* s = cr_clip_read_files();
  if (!s) return std::vector<std::string>();
  std::string text(s);
  std::free(s);
  return splitLines(text);
}

base::Error writeText(const std::string& text) {
  // The C call takes the text up to its first NUL, so without this "a", NUL, "b" would arrive as
  // "a" instead of "ab".
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean += c;
  if (!cr_clip_write(clean.c_str())) return base::Error::New("clipboard: write failed");
  return {};
}

// An empty list is joined to an empty string, which the X11 implementation refuses, so the caller
// gets an error.
base::Error writeFiles(const std::vector<std::string>& paths) {
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) joined += '\n';
    joined += paths[i];
  }
  if (!cr_clip_write_files(joined.c_str())) {
    return base::Error::New("clipboard: could not place files");
  }
  return {};
}

base::Result<Image> readImage() {
  size_t size = 0;
  char* type = nullptr;
  unsigned char* data = cr_clip_read_image(kMaxImage, &size, &type);
  if (!data) return Image{};
  // The size is passed explicitly because image bytes may contain zeros.
  Image img{type ? type : "", std::string(reinterpret_cast<char*>(data), size)};
  std::free(data);
  std::free(type);
  return img;
}

base::Error writeImage(const Image& img) {
  if (!ImageType(img.type)) return base::Error::New("clipboard: not an image type");
  if (!cr_clip_write_image(img.type.c_str(),
                           reinterpret_cast<const unsigned char*>(img.data.data()),
                           img.data.size())) {
    return base::Error::New("clipboard: could not place the image");
  }
  return {};
}

// "a\n\nb" gives "a" and "b". A last line without a newline counts too, and a '\r' stays part of
// its line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace clipboard
