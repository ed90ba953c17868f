/*
 * Returns the text the CORVANE_VERSION_TEXT macro was given at build time.
 */
#include "app/app.h"
#include "app/version_text.h"

namespace app {

const char* VersionText() {
  return CORVANE_VERSION_TEXT;
}

}  // namespace app
