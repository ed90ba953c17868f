// The run-time plug-ins a session needs: all there on a system set up from our package lists,
// and named with their packages where they are not.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "glib_lsan.h"
#include "rtc/rtc.h"

namespace {

// In a child whose GStreamer finds no plug-ins at all, as on a system without them.
std::string ProblemWithoutPlugins() {
  char tmpl[] = "/tmp/corvane-noplugins-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
    ::setenv("GST_PLUGIN_PATH_1_0", dir.c_str(), 1);
    ::setenv("GST_REGISTRY_1_0", (dir + "/registry.bin").c_str(), 1);
    ::setenv("GST_REGISTRY_FORK", "no", 1);
    auto missing = rtc::MissingElements();
    std::string text = rtc::MissingElementsProblem(missing);
    for (const auto& m : missing) {
      if (!m.essential) text += "\nsound: " + m.element + " " + m.package;
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return out;
}

TEST(MediaElements, MissingOnesAreNamedWithTheirPackages) {
  std::string text = ProblemWithoutPlugins();
  EXPECT_EQ(text.rfind("Sharing this screen needs the GStreamer elements webrtcbin, ", 0), 0u)
      << text;
  for (const char* pkg : {"gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-good",
                          "gstreamer1.0-plugins-base", "gstreamer1.0-nice"}) {
    EXPECT_NE(text.find(pkg), std::string::npos) << pkg << " in " << text;
  }
  EXPECT_NE(text.find("sudo apt-get install "), std::string::npos) << text;
  // Sound degrades: its elements are listed apart, not as a reason hosting cannot work.
  EXPECT_NE(text.find("\nsound: pulsesrc gstreamer1.0-pulseaudio"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')).find("pulsesrc"), std::string::npos) << text;
}

TEST(MediaElements, ThisSystemHasThemAll) {
  auto missing = rtc::MissingElements();
  std::string names;
  for (const auto& m : missing) names += m.element + " (" + m.package + ") ";
  EXPECT_TRUE(missing.empty()) << names;
  EXPECT_EQ(rtc::MissingElementsProblem(missing), "");
}

}  // namespace
