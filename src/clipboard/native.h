// The system clipboard ("pasteboard") as a C interface plus the C++ wrappers the clipboard
// synchroniser uses. Usable from any thread. Strings are NUL-terminated UTF-8; returned
// strings are allocated with malloc and freed by the caller with free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "clipboard/sync.h"

extern "C" {
// The clipboard's change counter: moves whenever the clipboard changes owner or content.
uint64_t cr_clip_seq(void);
// The plain text on the clipboard, or NULL when there is none.
char* cr_clip_read(void);
// The file paths on the clipboard joined with "\n", or NULL when there are none.
char* cr_clip_read_files(void);
// Puts text on the clipboard; 1 on success, 0 on failure.
int cr_clip_write(const char* text);
// Puts files (paths joined with "\n") on the clipboard; 1 on success, 0 on failure.
int cr_clip_write_files(const char* paths);
// The image on the clipboard (PNG when offered, else the first image/* format), at most
// max_size bytes: its bytes, their count in *size and its media type in *type (both
// malloc'd); NULL when there is none.
unsigned char* cr_clip_read_image(size_t max_size, size_t* size, char** type);
// Puts an image of the given media type on the clipboard; 1 on success, 0 on failure.
int cr_clip_write_image(const char* type, const unsigned char* data, size_t size);
}

namespace clipboard {

uint64_t seq();
// The clipboard's text; empty (and no error) when it holds none.
base::Result<std::string> readText();
// The file paths on the clipboard; empty when it holds none.
base::Result<std::vector<std::string>> readFiles();
// Puts text on the clipboard with every NUL character removed.
base::Error writeText(const std::string& text);
base::Error writeFiles(const std::vector<std::string>& paths);
// The clipboard's image of at most kMaxImage bytes; an empty Image when it holds none.
base::Result<Image> readImage();
base::Error writeImage(const Image& img);

// Lines of text, empty ones dropped.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace clipboard
