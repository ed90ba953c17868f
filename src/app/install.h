// The installed copy (the app bundle) and its replacement by a newly downloaded release.
//
// On Linux an app bundle is one self-contained directory holding the executable at
// "bin/corvane" and the marker file "share/corvane/bundle"; the marker makes the directory
// an installed copy, so an executable run from a build tree or a system directory never
// takes its surroundings for a bundle. An update package
// (tar or zip) holds exactly one such directory; installing it swaps the whole directory,
// keeping the running one beside it with ".old" appended until the restart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace proto {
struct Update;
}

namespace app {

struct App;

// The application identifier (reverse DNS): names the login item's desktop entry.
const char* AppID();

// The executable, relative to the bundle.
inline constexpr const char* kBundleExecutable = "bin/corvane";
// The file that marks a directory as a bundle (it holds the application identifier),
// relative to the bundle.
inline constexpr const char* kBundleMarker = "share/corvane/bundle";
// Whether dir (not a link) is a bundle: it holds the executable and the marker.
bool IsBundle(const std::string& dir);

// The file a distribution package adds to the bundle it installs, relative to the bundle; its
// first line names the package manager ("apt"), a second line, when there is one, the
// repository the package came with (its apt source). Such a copy is updated by that package
// manager, never by itself: replacing files the package manager owns would leave it with a
// wrong picture.
inline constexpr const char* kPackagedMarker = "share/corvane/packaged";
// The package manager that installed the running bundle, or "" when it was not installed by
// one (a bundle from an update package, or a build tree).
std::string PackageManager();
// The repository the package manager updates the running bundle from, or "" when the package
// brought none (a package installed from a file).
std::string PackageSource();
// What the status says about updates of a copy the package manager installed, from the
// repository source when it has one.
std::string PackagedUpdateReason(const std::string& manager, const std::string& source = "");

// The running bundle's path, from the executable path taken at start.
base::Result<std::string> BundlePath();

// Installs the verified package at path (the offer describes it): unpacks it into a staging
// directory next to the running bundle, swaps the bundles, sets app.restart to start the new
// copy and asks the application to quit. On error nothing is changed.
base::Error InstallUpdate(App& app, const std::string& path, const proto::Update& offer);

// Unpacks a tar (optionally gzip or xz compressed) or zip archive into the existing
// directory dir. Refuses absolute paths, ".." elements, device files, fifos, sockets, hard
// links, writing through a link, and links that lead outside dir; nothing is ever written
// outside dir. On error dir may hold part of the archive.
base::Error Unpack(const std::string& package, const std::string& dir);

// Moves bundle to bundle + ".old" (removing an older one first) and fresh to bundle; when
// the second move fails, the first is undone. rename is ::rename except in tests.
base::Error SwapBundle(const std::string& fresh, const std::string& bundle,
                       const std::function<int(const char*, const char*)>& rename);

// Replaces the executable path taken at start; for tests.
void SetExecutablePathForTesting(std::string path);

}  // namespace app
