// The window's browser profile: our preferences merged into whatever the browser keeps there,
// and read back by the real browser.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/browser_profile.h"
#include "base/fs.h"
#include "base/json.h"
#include "testutil.h"

namespace {

using TempDir = apptest::TempDir;

base::Json Prefs(const std::string& profile) {
  auto text = base::ReadFile(profile + "/Default/Preferences");
  if (!text) return nullptr;
  auto j = base::ParseJson(*text);
  return j ? *j : nullptr;
}

TEST(BrowserProfile, TurnsOffPasswordsAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
  };
  const Case cases[] = {
      {"new profile", nullptr},
      {"browser's own file",
       R"({"credentials_enable_service":true,"profile":{"name":"Person 1","password_manager_enabled":true},)"
       R"("autofill":"odd","browser":{"window_placement":{"left":10}}})"},
      {"not JSON", "{\"credentials_enable_service\": tr"},
      {"not an object", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.before) {
      std::filesystem::create_directories(d.path + "/Default");
      ASSERT_FALSE(base::WriteFileAtomic(d.path + "/Default/Preferences", c.before));
    }
    ASSERT_FALSE(app::PrepareBrowserProfile(d.path));
    ASSERT_FALSE(app::PrepareBrowserProfile(d.path)) << "a second start";
    base::Json p = Prefs(d.path);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["credentials_enable_service"], false);
    EXPECT_EQ(p["credentials_enable_autosignin"], false);
    EXPECT_EQ(p["profile"]["password_manager_enabled"], false);
    EXPECT_EQ(p["autofill"]["profile_enabled"], false);
    EXPECT_EQ(p["translate"]["enabled"], false);
    if (std::string(c.name) == "browser's own file") {
      EXPECT_EQ(p["profile"]["name"], "Person 1");
      EXPECT_EQ(p["browser"]["window_placement"]["left"], 10);
    }
  }
}

// The browser itself takes the preferences: Chromium, started on the prepared profile, reports
// the password manager off on its own preferences page (it is on in a fresh profile).
TEST(BrowserProfile, ChromiumReadsThem) {
  TempDir d;
  std::string script = R"(
const { chromium } = require(process.argv[2] + '/node_modules/playwright-core');
(async () => {
  const ctx = await chromium.launchPersistentContext(process.argv[3], {
    executablePath: process.argv[4], headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'] });
  const page = await ctx.newPage();
  await page.goto('chrome://prefs-internals');
  const prefs = JSON.parse(await page.evaluate(() => document.body.innerText));
  const v = (k) => (prefs[k] && typeof prefs[k] === 'object' && 'value' in prefs[k]) ? prefs[k].value : prefs[k];
  console.log(JSON.stringify({ service: v('credentials_enable_service') }));
  await ctx.close();
})().catch((e) => { console.error(String(e)); process.exit(1); });
)";
  std::string js = d.path + "/check.js";
  ASSERT_FALSE(base::WriteFileAtomic(js, script));
  std::string cmd = "node " + js + " '" CORVANE_SOURCE_DIR "' '" + d.path +
                    "/profile' \"$(command -v chromium)\" 2>&1";
  std::filesystem::create_directories(d.path + "/profile");
  ASSERT_FALSE(app::PrepareBrowserProfile(d.path + "/profile"));
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"({"service":false})"), std::string::npos) << out;
}

}  // namespace
