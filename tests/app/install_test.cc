// The installed copy, update packages and the bundle swap, on real files in a temporary
// directory. Packages are written with libarchive, hostile ones included.
#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/install.h"
#include "base/fs.h"
#include "proto/proto.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // file contents, or the link target for links
  mode_t perm = 0644;
  bool hard = false;
};

enum class Format { kTarGz, kZip };

void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                  Format format = Format::kTarGz) {
  archive* a = archive_write_new();
  if (format == Format::kZip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.perm);
    if (e.hard) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.data.c_str());
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_filetype(en, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.data.c_str());
      if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
      archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.hard && e.type == AE_IFREG && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(en);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// The entries of a bundle called dir whose executable records that it started.
std::vector<Entry> BundleEntries(const std::string& dir, const std::string& version) {
  return {
      {dir + "/", AE_IFDIR, "", 0755},
      {dir + "/bin/corvane", AE_IFREG,
       "#!/bin/sh\necho " + version +
           " > \"$(dirname \"$0\")/../started.tmp\"\n"
           "mv \"$(dirname \"$0\")/../started.tmp\" \"$(dirname \"$0\")/../started\"\n",
       0755},
      {dir + "/share/corvane/bundle", AE_IFREG, "com.example\n"},
      {dir + "/share/corvane/version", AE_IFREG, version},
  };
}

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Every path below root with its kind, for before/after comparisons.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().lexically_relative(root).string() + (it->is_symlink()     ? "@"
                                                               : it->is_directory() ? "/"
                                                                                    : ""));
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-install-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(d, real), nullptr);
    root_ = real;
    inst_ = root_ + "/opt";
    bundle_ = inst_ + "/Corvane";
    ASSERT_FALSE(base::MkdirAll(inst_, 0755));
    std::string pkg = root_ + "/installed.tar.gz";
    WriteArchive(pkg, BundleEntries("Corvane", "1.0"));
    ASSERT_FALSE(app::Unpack(pkg, inst_));
    fs::remove(pkg);
    app::SetExecutablePathForTesting(bundle_ + "/bin/corvane");
  }

  void TearDown() override {
    app::SetExecutablePathForTesting("/proc/self/exe-not-used");
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string Package(const std::vector<Entry>& entries, Format f = Format::kTarGz) {
    std::string p =
        root_ + "/pkg-" + std::to_string(++pkgs_) + (f == Format::kZip ? ".zip" : ".tar.gz");
    WriteArchive(p, entries, f);
    return p;
  }

  proto::Update Offer(const std::string& version) {
    proto::Update u;
    u.Version = version;
    return u;
  }

  std::string root_, inst_, bundle_;
  int pkgs_ = 0;
};

TEST_F(InstallTest, BundlePathFindsTheInstalledCopyOnly) {
  auto b = app::BundlePath();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, bundle_);

  // A link to the executable resolves to the bundle.
  fs::create_symlink(bundle_ + "/bin/corvane", root_ + "/corvane-link");
  app::SetExecutablePathForTesting(root_ + "/corvane-link");
  b = app::BundlePath();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, bundle_);

  // Not a bundle: a build tree (no marker), an executable outside "bin", this test itself.
  fs::create_directories(root_ + "/build/bin");
  fs::copy_file(bundle_ + "/bin/corvane", root_ + "/build/bin/corvane");
  fs::create_directories(root_ + "/odd/share/corvane");
  fs::copy_file(bundle_ + "/bin/corvane", root_ + "/odd/corvane");
  fs::copy_file(bundle_ + "/share/corvane/bundle", root_ + "/odd/share/corvane/bundle");
  for (std::string exe : {root_ + "/build/bin/corvane", root_ + "/odd/corvane",
                          fs::read_symlink("/proc/self/exe").string()}) {
    app::SetExecutablePathForTesting(exe);
    b = app::BundlePath();
    ASSERT_FALSE(b) << exe;
    EXPECT_EQ(b.error().Message(), "Corvane is not running from an app bundle");
  }
  app::SetExecutablePathForTesting("");
  EXPECT_EQ(app::BundlePath().error().Message(), "cannot find executable path");
}

TEST_F(InstallTest, InstallOutsideABundleFailsAndChangesNothing) {
  app::SetExecutablePathForTesting(fs::read_symlink("/proc/self/exe").string());
  app::App a;
  auto before = Tree(root_);
  base::Error err = app::InstallUpdate(a, Package(BundleEntries("Corvane", "2.0")), Offer("2.0"));
  EXPECT_EQ(err.Message(), "Corvane is not running from an app bundle");
  EXPECT_FALSE(a.quit.IsSet());
  EXPECT_FALSE(a.restart);
  EXPECT_EQ(Tree(root_).size(), before.size() + 1);  // only the package was added
}

TEST_F(InstallTest, InstallSwapsBundlesAndRestartStartsTheNewCopy) {
  app::App a;
  // Extra top-level files beside the one bundle are left behind in staging.
  auto entries = BundleEntries("Corvane-2.0", "2.0");
  entries.push_back({"README", AE_IFREG, "hello"});
  base::Error err = app::InstallUpdate(a, Package(entries, Format::kZip), Offer("2.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(a.quit.IsSet());
  ASSERT_TRUE(a.restart);

  // Until the restart: the new bundle, the previous one and the staging directory.
  auto names = Names(inst_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with(".corvane-update-")) << names[0];
  EXPECT_EQ(names[1], "Corvane");
  EXPECT_EQ(names[2], "Corvane.old");
  EXPECT_EQ(Slurp(bundle_ + "/share/corvane/version"), "2.0");
  EXPECT_EQ(Slurp(bundle_ + ".old/share/corvane/version"), "1.0");
  EXPECT_EQ(fs::status(bundle_ + "/bin/corvane").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  a.restart();
  EXPECT_EQ(Names(inst_), std::vector<std::string>{"Corvane"});
  // The new copy was started on its own.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(bundle_ + "/started") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Slurp(bundle_ + "/started"), "2.0\n");
}

TEST_F(InstallTest, PackagesWithoutExactlyOneAppChangeNothing) {
  auto two = BundleEntries("A", "2.0");
  for (auto& e : BundleEntries("B", "2.0")) two.push_back(e);
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"two apps", two, "update package does not contain one app"},
      {"no app",
       {{"Corvane/bin/corvane", AE_IFREG, "x", 0755}},
       "update package does not contain one app"},
      {"empty", {}, "update package does not contain one app"},
  };
  auto before = Tree(inst_);
  for (auto& c : cases) {
    app::App a;
    base::Error err = app::InstallUpdate(a, Package(c.entries), Offer("2.0"));
    EXPECT_EQ(err.Message(), c.error) << c.what;
    EXPECT_FALSE(a.quit.IsSet()) << c.what;
    EXPECT_EQ(Tree(inst_), before) << c.what;
  }

  // Not an archive at all.
  std::string junk = root_ + "/junk.tar.gz";
  ASSERT_FALSE(base::WriteFileAtomic(junk, "this is not an archive"));
  app::App a;
  base::Error err = app::InstallUpdate(a, junk, Offer("2.0"));
  EXPECT_TRUE(err.Message().starts_with("unpack update: ")) << err.Message();
  EXPECT_EQ(Tree(inst_), before);
}

TEST_F(InstallTest, HostilePackagesWriteNothingOutsideStaging) {
  std::string abs = root_ + "/abs-evil";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {{"../evil", AE_IFREG, "x"}}},
      {"inner dot-dot", {{"Corvane/../../evil", AE_IFREG, "x"}}},
      {"absolute", {{abs, AE_IFREG, "x"}}},
      {"write through link", {{"l", AE_IFLNK, ".."}, {"l/evil", AE_IFREG, "x"}}},
      {"write through inside link",
       {{"d/", AE_IFDIR, ""}, {"l", AE_IFLNK, "d"}, {"l/evil", AE_IFREG, "x"}}},
      {"link out", {{"Corvane/lib", AE_IFLNK, "../../.."}}},
      {"absolute link", {{"lib", AE_IFLNK, "/etc"}}},
      {"link out through a link",
       {{"x/", AE_IFDIR, ""}, {"s", AE_IFLNK, "."}, {"e", AE_IFLNK, "s/x/../.."}}},
      {"link loop", {{"a", AE_IFLNK, "b"}, {"b", AE_IFLNK, "a"}}},
      {"link replaces file", {{"f", AE_IFREG, "x"}, {"f", AE_IFLNK, "../evil"}}},
      {"device", {{"dev", AE_IFCHR, ""}}},
      {"fifo", {{"fifo", AE_IFIFO, ""}}},
      {"hard link", {{"f", AE_IFREG, "x"}, {"h", AE_IFREG, "../evil", 0644, true}}},
  };
  for (auto& c : cases) {
    auto entries = BundleEntries("Corvane", "2.0");
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    std::string pkg = Package(entries);
    auto before = Tree(root_);
    app::App a;
    base::Error err = app::InstallUpdate(a, pkg, Offer("2.0"));
    EXPECT_TRUE(err.Message().starts_with("unpack update: ")) << c.what << ": " << err.Message();
    EXPECT_FALSE(a.quit.IsSet()) << c.what;
    EXPECT_EQ(Tree(root_), before) << c.what;
  }

  // The same hostile entries in a zip.
  for (const char* name : {"../evil", "Corvane/../../evil"}) {
    std::string dir = root_ + "/stage";
    fs::create_directory(dir);
    EXPECT_TRUE(app::Unpack(Package({{name, AE_IFREG, "x"}}, Format::kZip), dir)) << name;
    fs::remove_all(dir);
  }
  EXPECT_FALSE(fs::exists(root_ + "/evil"));
  EXPECT_FALSE(fs::exists(abs));
}

TEST_F(InstallTest, LinksInsideThePackageAreKept) {
  std::string dir = root_ + "/stage";
  fs::create_directory(dir);
  base::Error err = app::Unpack(Package({{"C/lib/libx.so.1", AE_IFREG, "lib"},
                                         {"C/lib/libx.so", AE_IFLNK, "libx.so.1"},
                                         {"C/bin/lib", AE_IFLNK, "../lib"},
                                         {"C/bin/top", AE_IFLNK, "../.."},
                                         {"C/dangling", AE_IFLNK, "gone/../x"}}),
                                dir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Slurp(dir + "/C/bin/lib/libx.so"), "lib");
  EXPECT_EQ(Slurp(dir + "/C/bin/top/C/lib/libx.so"), "lib");
}

TEST_F(InstallTest, SwapRollsBackWhenTheNewBundleCannotMoveIn) {
  std::string fresh = root_ + "/fresh";
  fs::create_directory(fresh);
  int calls = 0;
  auto failSecond = [&](const char* from, const char* to) {
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  base::Error err = app::SwapBundle(fresh, bundle_, failSecond);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rename " + fresh + ": " + std::strerror(EXDEV));
  EXPECT_EQ(Names(inst_), std::vector<std::string>{"Corvane"});
  EXPECT_EQ(Slurp(bundle_ + "/share/corvane/version"), "1.0");
  EXPECT_TRUE(fs::exists(fresh));

  auto failFirst = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  err = app::SwapBundle(fresh, bundle_, failFirst);
  EXPECT_EQ(err.Message(), "rename " + bundle_ + ": " + std::strerror(EACCES));
  EXPECT_EQ(Names(inst_), std::vector<std::string>{"Corvane"});
}

TEST_F(InstallTest, CleanupRemovesThePreviousBundle) {
  fs::create_directories(bundle_ + ".old/bin");
  fs::create_directories(inst_ + "/.corvane-update-abc");
  app::App a;
  app::CleanupOldVersion(a);
  // An interrupted installation's staging directory stays.
  EXPECT_EQ(Names(inst_), (std::vector<std::string>{".corvane-update-abc", "Corvane"}));

  // Outside a bundle nothing is touched.
  fs::create_directories(bundle_ + ".old/bin");
  app::SetExecutablePathForTesting(fs::read_symlink("/proc/self/exe").string());
  app::CleanupOldVersion(a);
  EXPECT_TRUE(fs::exists(bundle_ + ".old"));
}

}  // namespace
