// The login item as an XDG autostart entry, read back with GLib's key-file and shell-word
// parsers (what desktop sessions use to start it).
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/install.h"
#include "app/login.h"
#include "base/fs.h"

namespace {

namespace fs = std::filesystem;

// The command line of the desktop entry at path, as a session would run it.
std::vector<std::string> ExecArgs(const std::string& path) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  // The failure is recorded with ADD_FAILURE because a function that returns a value cannot use
  // the ASSERT macros; the empty vector then fails the caller's comparison too.
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &err)) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    g_key_file_free(kf);
    return out;
  }
  gchar* group = g_key_file_get_start_group(kf);
  EXPECT_STREQ(group, "Desktop Entry");
  g_free(group);
  gchar* type = g_key_file_get_string(kf, "Desktop Entry", "Type", nullptr);
  EXPECT_STREQ(type, "Application");
  g_free(type);
  // The command is escaped in two layers, and this call undoes the outer one. A single backslash
  // in the path is stored as four; the key-file read leaves two, and g_shell_parse_argv turns
  // those, inside double quotes, into one.
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  EXPECT_NE(exec, nullptr);
  gchar** argv = nullptr;
  // err stays null when Exec is absent, so the else branch reports parse errors only; the missing
  // key has already failed the check above.
  if (exec && g_shell_parse_argv(exec, nullptr, &argv, &err)) {
    for (gchar** a = argv; *a; ++a) {
      // "%%" is a literal percent sign; any other field code would be a fault here.
      std::string s;
      for (const char* p = *a; *p; ++p) {
        // For an argument ending in 100%% the check looks at the second sign, p steps onto it, and
        // a single % is appended, giving 100%.
        if (*p == '%') {
          EXPECT_EQ(p[1], '%') << *a;
          ++p;
        }
        s += *p;
      }
      out.push_back(s);
    }
    g_strfreev(argv);
  } else if (err) {
    ADD_FAILURE() << err->message << " in " << exec;
    g_error_free(err);
  }
  g_free(exec);
  g_key_file_free(kf);
  return out;
}

class LoginTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/corvane-login-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(d, real), nullptr);
    root_ = real;
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
  }

  void TearDown() override {
    app::SetExecutablePathForTesting("");
    // TearDown also runs after a SetUp that failed early, when root_ is still empty.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // An installed copy at dir; the test runs "from" it.
  std::string Install(const std::string& dir) {
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/share/corvane");
    // The call returns an error that tests true on failure, so EXPECT_FALSE means success;
    // SetEnabled below follows the same convention.
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/bin/corvane", "#!/bin/sh\n", 0755));
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/share/corvane/bundle", "id\n"));
    app::SetExecutablePathForTesting(dir + "/bin/corvane");
    return dir + "/bin/corvane";
  }

  std::string root_;
};

TEST_F(LoginTest, EntryNamesTheInstalledExecutableWhateverItsPath) {
  std::string path = root_ + "/config/autostart/com.kestrowan.Corvane.desktop";
  EXPECT_EQ(app::LoginPlist(), path);
  // The entry's path does not depend on dir, so each round overwrites the last entry without
  // turning it off first. The "\\n" is a backslash and the letter n, which would come back as a
  // newline if one escape layer were missed.
  for (std::string dir : {"/Corvane", "/A & B/Cor vane", "/it's \"quoted\"/x",
                          "/$HOME `id` \\n 100%/c", "/tab\there;~#*?()<>|/c"}) {
    std::string exe = Install(root_ + dir);
    app::LoginAgent agent;
    ASSERT_FALSE(agent.SetEnabled(true)) << dir;
    EXPECT_TRUE(agent.Enabled());
    EXPECT_EQ(ExecArgs(path), std::vector<std::string>{exe}) << dir;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // The desktop-entry forms, exactly.
  EXPECT_EQ(*app::DesktopExecQuote("/opt/Corvane/bin/corvane"), "/opt/Corvane/bin/corvane");
  EXPECT_EQ(*app::DesktopExecQuote("/A & B/c"), "\"/A & B/c\"");
  EXPECT_EQ(*app::DesktopExecQuote("/a\\b$c\"d`e"), "\"/a\\\\\\\\b\\\\$c\\\\\"d\\\\`e\"");
  EXPECT_EQ(*app::DesktopExecQuote("/100%"), "/100%%");
  // Text the entry cannot hold gives no result: a bell character here, and below a 0xff byte,
  // which never occurs in UTF-8.
  EXPECT_FALSE(app::DesktopExecQuote("/bell\a"));
  EXPECT_FALSE(app::DesktopExecQuote("/bad\xff"));
}

TEST_F(LoginTest, OffTwiceSucceedsAndOutsideABundleOnFails) {
  app::LoginAgent agent;
  EXPECT_FALSE(agent.Enabled());
  EXPECT_FALSE(agent.SetEnabled(false));
  EXPECT_FALSE(agent.SetEnabled(false));

  // The test binary itself stands outside the bin and share layout that Install builds.
  app::SetExecutablePathForTesting(fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(agent.SetEnabled(true).Message(), "Corvane is not running from an app bundle");
  EXPECT_FALSE(agent.Enabled());
  EXPECT_FALSE(fs::exists(root_ + "/config/autostart"));

  Install(root_ + "/Corvane");
  ASSERT_FALSE(agent.SetEnabled(true));
  EXPECT_TRUE(agent.Enabled());
  EXPECT_FALSE(agent.SetEnabled(false));
  EXPECT_FALSE(agent.Enabled());
  EXPECT_FALSE(agent.SetEnabled(false));

  // Without a usable XDG_CONFIG_HOME the entry goes to ~/.config.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(app::LoginPlist(), root_ + "/home/.config/autostart/com.kestrowan.Corvane.desktop");
  unsetenv("XDG_CONFIG_HOME");
  // Nothing has created the home directory yet, so turning the item on has to make the whole chain
  // of parents.
  ASSERT_FALSE(agent.SetEnabled(true));
  EXPECT_TRUE(fs::exists(root_ + "/home/.config/autostart/com.kestrowan.Corvane.desktop"));
}

}  // namespace
