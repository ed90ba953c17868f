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
  EXPECT_EQ(EncodeCaps(c), R"({"cad":false,"lock":true,"restart":false,"block":false,"curtain":false})");
  Caps back = base::Json::parse(R"({"restart":true})").get<Caps>();
  EXPECT_TRUE(back.Restart);
  EXPECT_FALSE(back.Lock);
  EXPECT_EQ(CtrlAltDel().Message(), "not available on the remote computer");
  EXPECT_EQ(Restart().Message(), "not available on the remote computer");
  EXPECT_TRUE(base::Is(Restart(), ErrNotAvailable()));
}

// Lock tries the lockers in order, with stand-in programs on PATH that log how they were
// started, exit with the given status, and lock (or not): once locked, logind's LockedHint
// and the screensaver's active state say so. A locker that answers yes without locking does
// not count.
TEST(Actions, LockFallsBackThroughTheLockers) {
  struct Program {
    int status;
    bool locks;
  };
  struct Case {
    const char* name;
    std::map<std::string, Program> programs;
    bool ok;
    std::vector<std::string> calls;
  };
  const std::string login = "loginctl lock-session";
  const std::string dbus =
      "dbus-send --session --dest=org.freedesktop.ScreenSaver --type=method_call --print-reply "
      "--reply-timeout=5000 /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Lock";
  const std::string xdg = "xdg-screensaver lock";
  const Case cases[] = {
      {"logind locks", {{"loginctl", {0, true}}, {"dbus-send", {0, true}}}, true, {login}},
      {"logind says yes but nothing locks",
       {{"loginctl", {0, false}}, {"dbus-send", {0, true}}},
       true,
       {login, dbus}},
      {"screensaver over D-Bus",
       {{"loginctl", {1, false}}, {"dbus-send", {0, true}}},
       true,
       {login, dbus}},
      {"xdg-screensaver",
       {{"dbus-send", {1, false}}, {"xdg-screensaver", {0, true}}},
       true,
       {dbus, xdg}},
      {"every locker says yes and none locks",
       {{"loginctl", {0, false}}, {"dbus-send", {0, false}}, {"xdg-screensaver", {0, false}}},
       false,
       {login, dbus, xdg}},
      {"all fail",
       {{"loginctl", {1, false}}, {"dbus-send", {1, false}}, {"xdg-screensaver", {2, false}}},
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
    const fs::path locked = dir / "locked";
    for (const auto& [name, prog] : c.programs) {
      const fs::path p = dir / name;
      std::ofstream(p) << "#!/bin/sh\n"
                       << "case \"$*\" in\n"
                       << "*show-session*) [ -e '" << locked.string()
                       << "' ] && echo yes || echo no; exit 0;;\n"
                       << "*GetActive*) [ -e '" << locked.string()
                       << "' ] && echo '   boolean true' || echo '   boolean false'; exit 0;;\n"
                       << "esac\n"
                       << "echo \"${0##*/} $*\" >> '" << log.string() << "'\n"
                       << (prog.locks ? ": > '" + locked.string() + "'\n" : "") << "exit "
                       << prog.status << "\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    setenv("PATH", dir.c_str(), 1);
    base::Error err = Lock(std::chrono::milliseconds(300));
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
