#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "actions/actions.h"
#include "actions/caps_json.h"

namespace actions {
namespace {

namespace fs = std::filesystem;

TEST(Actions, CapsAndUnavailableActions) {
  Caps c;
  c.Lock = true;
  EXPECT_EQ(EncodeCaps(c), R"({"cad":false,"lock":true,"restart":false,"block":false})");
  Caps back = base::Json::parse(R"({"restart":true})").get<Caps>();
  EXPECT_TRUE(back.Restart);
  EXPECT_FALSE(back.Lock);
  EXPECT_EQ(CtrlAltDel().Message(), "not available on the remote computer");
  EXPECT_EQ(Restart().Message(), "not available on the remote computer");
  EXPECT_TRUE(base::Is(Restart(), ErrNotAvailable()));
}

// Lock tries the lockers in order, with stand-in programs on PATH that log how they were
// started and exit with the given status.
TEST(Actions, LockFallsBackThroughTheLockers) {
  struct Case {
    const char* name;
    std::map<std::string, int> programs;  // name -> exit status
    bool ok;
    std::vector<std::string> calls;
  };
  const std::string login = "loginctl lock-session";
  const std::string dbus =
      "dbus-send --session --dest=org.freedesktop.ScreenSaver --type=method_call --print-reply "
      "--reply-timeout=5000 /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Lock";
  const std::string xdg = "xdg-screensaver lock";
  const Case cases[] = {
      {"logind locks", {{"loginctl", 0}, {"dbus-send", 0}}, true, {login}},
      {"screensaver over D-Bus", {{"loginctl", 1}, {"dbus-send", 0}}, true, {login, dbus}},
      {"xdg-screensaver", {{"dbus-send", 1}, {"xdg-screensaver", 0}}, true, {dbus, xdg}},
      {"all fail",
       {{"loginctl", 1}, {"dbus-send", 1}, {"xdg-screensaver", 2}},
       false,
       {login, dbus, xdg}},
      {"none installed", {}, false, {}},
  };
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("corvane-lock-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path log = dir / "calls";
    for (const auto& [name, status] : c.programs) {
      const fs::path p = dir / name;
      std::ofstream(p) << "#!/bin/sh\necho \"${0##*/} $*\" >> '" << log.string() << "'\nexit "
                       << status << "\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    setenv("PATH", dir.c_str(), 1);
    base::Error err = Lock();
    setenv("PATH", savedPath.c_str(), 1);

    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.Message(), "could not lock the screen");
    }
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace actions
