#include "identity/known_hosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace identity {
namespace {

namespace fs = std::filesystem;
using State = KeyCheck::State;

const std::string kA = "tzZarK3ydAcYZ/8K2lqCswNjpK/qpNIcMDMmjcVI+DY=";
const std::string kB = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/known-hosts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/known_hosts.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, path_;
};

// What a connection finds under its names (the ID it goes by and what was typed), and that
// a changed key is only replaced when the person accepted it.
TEST_F(KnownHostsTest, ChecksRemembersAndReplacesOnlyWhenAsked) {
  KnownHosts k(path_);
  EXPECT_EQ(k.Check({"123456789", "192.168.1.5"}, kA).state, State::kNew);
  ASSERT_FALSE(k.Remember({"123456789", "192.168.1.5"}, kA, false));
  const auto first = k.Find("123456789")->FirstSeen;

  struct Case {
    std::vector<std::string> names;
    std::string key;
    State want;
    std::string name;  // the name that changed
  } cases[] = {
      {{"123456789"}, kA, State::kRemembered, ""},
      {{"987654321", "192.168.1.5"}, kA, State::kRemembered, ""},
      {{"987654321"}, kA, State::kNew, ""},
      {{"123456789"}, kB, State::kChanged, "123456789"},
      // Another device at a remembered address, under an ID of its own.
      {{"987654321", "192.168.1.5"}, kB, State::kChanged, "192.168.1.5"},
  };
  for (const auto& c : cases) {
    KeyCheck got = k.Check(c.names, c.key);
    EXPECT_EQ(got.state, c.want) << c.names[0] << " " << c.key;
    EXPECT_EQ(got.Name, c.name) << c.names[0];
    if (c.want == State::kChanged) {
      EXPECT_EQ(got.Old.Key, kA);
    }
  }

  // Not accepted: nothing changes, and the first-seen time of a key seen again stays.
  ASSERT_FALSE(k.Remember({"123456789"}, kB, false));
  ASSERT_FALSE(k.Remember({"123456789"}, kA, true));
  EXPECT_EQ(k.Find("123456789")->Key, kA);
  EXPECT_EQ(k.Find("123456789")->FirstSeen, first);
  // Accepted: replaced, and kept across a restart in a private file.
  ASSERT_FALSE(k.Remember({"123456789"}, kB, true));
  KnownHosts again(path_);
  EXPECT_EQ(again.Find("123456789")->Key, kB);
  EXPECT_EQ(again.Find("192.168.1.5")->Key, kA);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Forgetting one name leaves the others.
  ASSERT_FALSE(again.Forget("123456789"));
  ASSERT_FALSE(again.Forget("123456789"));
  EXPECT_FALSE(KnownHosts(path_).Find("123456789"));
  EXPECT_TRUE(KnownHosts(path_).Find("192.168.1.5"));
}

// An accepted change replaces only the key the person was shown: a name holding yet another
// key keeps it, a name without one takes the new key.
TEST_F(KnownHostsTest, AcceptReplacesOnlyTheKeyShown) {
  const std::string kC = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  KnownHosts k(path_);
  ASSERT_FALSE(k.Remember({"123456789"}, kA, false));
  ASSERT_FALSE(k.Remember({"192.168.1.5"}, kC, false));
  EXPECT_TRUE(k.Accept({"123456789"}, kB, ""));
  ASSERT_FALSE(k.Accept({"123456789", "192.168.1.5", "host9"}, kB, kA));
  KnownHosts again(path_);
  EXPECT_EQ(again.Find("123456789")->Key, kB);
  EXPECT_EQ(again.Find("192.168.1.5")->Key, kC);
  EXPECT_EQ(again.Find("host9")->Key, kB);
  // Accepting in place of a key that is no longer remembered replaces nothing.
  ASSERT_FALSE(again.Accept({"192.168.1.5"}, kA, kA + "x"));
  EXPECT_EQ(again.Find("192.168.1.5")->Key, kC);
}

// A damaged file must not stop anyone from connecting: it reads as empty and is replaced on
// the next change; entries without a key are skipped.
TEST_F(KnownHostsTest, DamagedFileStartsEmpty) {
  for (std::string text : {std::string("{not json"), std::string(R"({"hosts":[1,2]})"),
                           std::string(R"({"hosts":{"1":{"first_seen":"x"},"2":7}})")}) {
    ASSERT_FALSE(base::WriteFileAtomic(path_, text));
    KnownHosts k(path_);
    EXPECT_EQ(k.Check({"1", "2"}, kA).state, State::kNew) << text;
    ASSERT_FALSE(k.Remember({"1"}, kA, false));
    EXPECT_EQ(KnownHosts(path_).Find("1")->Key, kA) << text;
  }
}

TEST_F(KnownHostsTest, KeepsAtMostTheNewestEntries) {
  KnownHosts k(path_, 3);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(k.Remember({"host" + std::to_string(i)}, kA, false));
  KnownHosts again(path_, 3);
  EXPECT_FALSE(again.Find("host1"));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(again.Find("host" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace identity
