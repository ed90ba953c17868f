// GLib's slice allocator switched to malloc for a long-running process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string RunChild(const std::string& env) {
  std::string cmd = "env -u G_SLICE " + env + " " SLICES_CHILD " 'two words'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[256];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(Slices, GLibBefore276UsesMallocUnlessTheUserChoseOtherwise) {
  // GLib 2.74 is what Debian 12 has; a newer one allocates slices with malloc by itself.
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      // Re-executed with the variable set; its arguments arrive unchanged.
      {"", "G_SLICE=always-malloc malloc=1 arg=two words\n"},
      // The user's own choice is left alone.
      {"G_SLICE=debug-blocks", "G_SLICE=debug-blocks malloc=0 arg=two words\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunChild(c.env), c.want) << c.env;
}

}  // namespace
