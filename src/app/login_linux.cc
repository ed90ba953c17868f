#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/install.h"
#include "app/login.h"
#include "base/fs.h"
#include "base/strings.h"

namespace app {

std::string LoginPlist() {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid and ignored.
  if (xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    std::string home = base::HomeDir();
    if (home.empty()) return {};
    config = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(config, "autostart"), std::string(AppID()) + ".desktop");
}

base::Result<std::string> DesktopExecQuote(std::string_view arg) {
  if (!base::ValidUTF8(arg))
    return base::Error::New("the path is not valid UTF-8 and cannot start at login");
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';

  // The value itself is a string value: backslashes and line breaks are escaped, and a
  // percent sign would start a field code.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return base::Error::New("the path holds control characters and cannot start at login");
        out += c;
    }
  }
  return out;
}

bool LoginAgent::Enabled() {
  std::string path = LoginPlist();
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

base::Error LoginAgent::SetEnabled(bool on) {
  std::string path = LoginPlist();
  if (!on) {
    if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return base::PathError("remove", path, errno);
  }
  auto bundle = BundlePath();
  if (!bundle) return bundle.error();
  auto exec = DesktopExecQuote(base::JoinPath(*bundle, kBundleExecutable));
  if (!exec) return exec.error();
  if (path.empty()) return base::Error::New("cannot find the home directory");
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvane\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::string dir = path.substr(0, path.rfind('/'));
  if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  return base::WriteFileAtomic(path, content, 0644);
}

}  // namespace app
