// The corvane entry for the update end-to-end test: the real application, with the release
// key taken from CORVANE_TEST_RELEASE_KEY so the test can sign its own packages.
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "update/update.h"

int main() {
  if (const char* key = std::getenv("CORVANE_TEST_RELEASE_KEY"))
    update::SetReleaseKeyForTesting(std::string(key));
  return app::Main();
}
