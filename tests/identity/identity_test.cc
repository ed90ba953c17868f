/*
 * Exercises the life of a device's key file: creation, binding to one machine, adoption,
 * replacement as a clone, and refusal. The file tests put made-up sources behind the global
 * machineSourcesFunc, write a file in a fresh temporary directory, call Identity::LoadOrCreate,
 * and compare the returned object with what is then on disk. Several load a second time to show
 * that the first load settled the matter. The machine tests instead call the usability and
 * fingerprint functions directly with fixed input. Because machineSourcesFunc outlives a test, the
 * fixture must put it back.
 */
#include "identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "identity/machine.h"

namespace identity {
namespace {

namespace fs = std::filesystem;

// This machine as the tests see it: a machine ID, no readable platform UUID, one network
// adapter.
const std::string kHereID = "0123456789abcdef0123456789abcdef";
// Must stay below kHereID: globals of one source file are initialized in order of declaration, so
// above it this would read a string not yet constructed.
const std::string kHere = machineIDFingerprintOf(kHereID);
// What a file copied from another installation records; it matches nothing that the fixture's
// machine can offer.
const std::string kElsewhere = machineIDFingerprintOf("fedcba9876543210fedcba9876543210");

// The length 5 is passed because the literal starts with a zero byte, which would otherwise end
// the string at once. The last byte tells adapters apart, and the first byte has the
// locally-administered bit clear, so macFingerprintOf counts the address.
NetInterface Adapter(const std::string& name, unsigned char last) {
  return {name, false, std::string("\x00\x1a\x2b\x3c\x4d", 5) + char(last)};
}

MachineSources Sources(std::string machine_id, std::string uuid, bool uuid_hidden,
                       std::vector<NetInterface> ifaces) {
  MachineSources s;
  s.machineID = std::move(machine_id);
  s.productUUID = std::move(uuid);
  s.productUUIDHidden = uuid_hidden;
  s.interfaces = std::move(ifaces);
  // Set even for an empty list, as in the row where the adapter was removed; a default-constructed
  // MachineSources does not go through here.
  s.interfacesListed = true;
  return s;
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/identity-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The Corvane directory is not created here, so LoadOrCreate has to make it, and its mode can
    // be tested.
    path_ = dir_ + "/Corvane/identity.json";
    saved_ = machineSourcesFunc;
    SetMachine(Sources(kHereID, "", true, {Adapter("eth0", 1)}));
  }
  void TearDown() override {
    machineSourcesFunc = saved_;
    fs::remove_all(dir_);
  }

  void SetMachine(MachineSources m) {
    // The lambda owns a copy of the sources, so a temporary may be passed in, and repeated calls
    // give the same answer until the next SetMachine.
    machineSourcesFunc = [m] { return m; };
  }
  void Write(const std::string& text) {
    // The error object is true on failure, so ASSERT_FALSE demands success. A failed assertion
    // here leaves this helper only; the calling test runs on.
    ASSERT_FALSE(base::MkdirAll(dir_ + "/Corvane"));
    ASSERT_FALSE(base::WriteFileAtomic(path_, text));
  }
  std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    // A file that cannot be read gives a text no test writes, so comparing it with the expected
    // bytes fails with a clear message.
    return r.ok() ? *r : "<missing>";
  }
  // Takes the parsed value without checking for an error, so use it where the file is expected to
  // hold valid JSON.
  base::Json ReadJson() { return base::ParseJson(Read(path_)).value(); }
  // Builds the text of a key file. The key is written as given, even if it is bad Base64, while an
  // empty last_id, machine or source leaves its field out, which is how tests get files that lack
  // them.
  std::string FileWith(const std::string& key_b64, const std::string& last_id,
                       const std::string& machine, const std::string& source = "") {
    base::Json j = base::Json::object();
    j["private_key"] = key_b64;
    base::SetIfNotEmpty(j, "last_id", last_id);
    base::SetIfNotEmpty(j, "machine", machine);
    base::SetIfNotEmpty(j, "machine_source", source);
    return base::DumpJsonIndented(j);
  }

  std::string dir_, path_;
  // The function that was installed before SetUp replaced it; TearDown restores it so later tests
  // do not see the made-up machine.
  std::function<MachineSources()> saved_;
};

TEST_F(IdentityFile, MissingFileCreatesKeyBoundToMachine) {
  auto id = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_FALSE((*id)->Regenerated());
  EXPECT_EQ((*id)->LastID(), "");

  base::Json j = ReadJson();
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Order counts here: a JSON object that sorted its keys would put "machine" first. last_id is
  // absent because a new identity has none.
  EXPECT_EQ(keys, (std::vector<std::string>{"private_key", "machine", "machine_source"}));
  EXPECT_EQ(j["machine"], kHere);
  EXPECT_EQ(j["machine_source"], "machine-id");
  // 64 key bytes make 22 groups of three, the last one padded, and 22 * 4 = 88 Base64 characters.
  EXPECT_EQ(j["private_key"].get<std::string>().size(), 88u);
  EXPECT_EQ(Read(path_).substr(0, 20), "{\n  \"private_key\": \"");  // two-space indent

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read the key, and 0700 below keeps
  // others out of its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/Corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  // The public key is the second half of the private key, and signatures verify with it.
  EXPECT_EQ((*id)->PublicKey().size(), 44u);
  // 44 characters are the Base64 form of 32 bytes: 11 groups of 4.
  auto pub = base::Base64Decode((*id)->PublicKey());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, (*id)->Private().substr(32));
  auto sig = (*id)->Sign("corvane-auth-v1:nonce");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(base::Ed25519Verify(*pub, "corvane-auth-v1:nonce", sig));

  // Loading again gives the same key and writes nothing.
  std::string before = Read(path_);
  auto again = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->PublicKey(), (*id)->PublicKey());
  EXPECT_FALSE((*again)->Regenerated());
  EXPECT_EQ(Read(path_), before);
}

// A file recorded on another machine must not be used here, or two devices would share one key.
// The old file is kept beside the new one, and the ID is dropped along with the key it belonged
// to.
TEST_F(IdentityFile, CloneIsSetAsideAndReplaced) {
  auto old = Identity::Ephemeral();
  std::string bytes =
      FileWith(base::Base64Encode(old->Private()), "123456789", kElsewhere, "machine-id");
  Write(bytes);

  auto id = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_TRUE((*id)->Regenerated());
  EXPECT_NE((*id)->PublicKey(), old->PublicKey());
  EXPECT_EQ((*id)->LastID(), "");
  // Compared byte for byte, so the file set aside still holds the old key, ID and machine just as
  // they were written.
  EXPECT_EQ(Read(path_ + ".cloned"), bytes);
  base::Json j = ReadJson();
  EXPECT_FALSE(j.contains("last_id"));
  EXPECT_EQ(j["machine"], kHere);

  // The replacement belongs here now: no second regeneration.
  auto again = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->Regenerated());
  EXPECT_EQ((*again)->PublicKey(), (*id)->PublicKey());
}

// With no recorded machine there is nothing to contradict this one, so key and ID stay and the
// machine is filled in. The file is rewritten in place, not set aside.
TEST_F(IdentityFile, FileWithoutMachineIsAdopted) {
  auto old = Identity::Ephemeral();
  Write(FileWith(base::Base64Encode(old->Private()), "123456789", ""));
  auto id = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE((*id)->Regenerated());
  EXPECT_EQ((*id)->PublicKey(), old->PublicKey());
  EXPECT_EQ((*id)->LastID(), "123456789");
  base::Json j = ReadJson();
  EXPECT_EQ(j["machine"], kHere);
  EXPECT_EQ(j["last_id"], "123456789");
  EXPECT_FALSE(fs::exists(path_ + ".cloned"));
}

TEST_F(IdentityFile, UnknownMachineAcceptsFilesAsTheyAre) {
  // Default sources hold no machine ID, UUID or adapter, so no fingerprint can be formed. A
  // recorded machine then cannot be judged foreign, and the file must stay unchanged, kElsewhere
  // included.
  SetMachine({});
  auto old = Identity::Ephemeral();
  std::string bytes = FileWith(base::Base64Encode(old->Private()), "", kElsewhere);
  Write(bytes);
  auto id = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE((*id)->Regenerated());
  EXPECT_EQ((*id)->PublicKey(), old->PublicKey());
  EXPECT_EQ(Read(path_), bytes);

  // A new file is written without "machine".
  fs::remove(path_);
  ASSERT_TRUE(Identity::LoadOrCreate(path_).ok());
  EXPECT_FALSE(ReadJson().contains("machine"));
}

// Whose file is whose: the same machine keeps its key and ID however its fingerprint was
// recorded (network adapters come and go, an earlier version took the network addresses, a
// run as root read the platform UUID); only a file none of this machine's sources match is a
// clone.
TEST_F(IdentityFile, SameMachineKeepsItsKeyAndAnotherIsAClone) {
  const std::string uuid = "4C4C4544-0042-3510-8052-B4C04F4E4E32";
  const std::string mac = macFingerprintOf({Adapter("eth0", 1)});
  // The adapters are hashed as one set, so this differs from mac although both contain eth0. That
  // is why the row recorded with macDock is treated as a clone once the UUID is readable and does
  // not match either.
  const std::string macDock = macFingerprintOf({Adapter("eth0", 1), Adapter("usb0", 2)});
  const std::string uuidFp = platformFingerprintOf(uuid);
  const std::string otherUuidFp = platformFingerprintOf("4C4C4544-0042-3510-8052-B4C04F4E4E99");
  // Each row pairs a machine with a file. The machine ID is recorded in preference to the UUID,
  // and the UUID in preference to the adapters. A UUID fingerprint that cannot be checked because
  // the UUID is hidden counts as a match: uuidFp read by a user is kept and becomes kHere, while
  // otherUuidFp with a readable UUID is a clone.
  struct Case {
    const char* what;
    MachineSources here;
    std::string recorded, source;  // the file's "machine" and "machine_source"
    bool kept;
    // Also differs from the recorded value in kept rows: a file holding mac with no source is
    // upgraded to kHere and "machine-id", its key unchanged.
    std::string after, afterSource;  // what the file says afterwards
  } cases[] = {
      {"a dock's adapter plugged in",
       Sources(kHereID, "", true, {Adapter("eth0", 1), Adapter("usb0", 2)}), kHere, "machine-id",
       true, kHere, "machine-id"},
      {"the adapter removed", Sources(kHereID, "", true, {}), kHere, "machine-id", true, kHere,
       "machine-id"},
      {"recorded by an earlier version from the adapters",
       Sources(kHereID, "", true, {Adapter("eth0", 1)}), mac, "", true, kHere, "machine-id"},
      {"recorded with the adapters, since changed, UUID readable now (root)",
       Sources(kHereID, uuid, false, {Adapter("eth0", 1)}), macDock, "", false, kHere,
       "machine-id"},
      {"recorded by root from the UUID, read by a user",
       Sources(kHereID, "", true, {Adapter("eth0", 1)}), uuidFp, "", true, kHere, "machine-id"},
      {"recorded by root from the UUID, read by root",
       Sources(kHereID, uuid, false, {Adapter("eth0", 1)}), uuidFp, "", true, kHere, "machine-id"},
      {"no machine ID: UUID recorded by root, read by a user",
       Sources("", "", true, {Adapter("eth0", 1)}), uuidFp, "product-uuid", true, mac, "mac"},
      {"another installation's machine ID", Sources(kHereID, "", true, {Adapter("eth0", 1)}),
       kElsewhere, "machine-id", false, kHere, "machine-id"},
      {"another machine's adapters", Sources(kHereID, "", true, {Adapter("eth0", 1)}),
       macFingerprintOf({Adapter("eth0", 9)}), "", false, kHere, "machine-id"},
      {"another machine's UUID, readable here", Sources(kHereID, uuid, false, {Adapter("eth0", 1)}),
       otherUuidFp, "", false, kHere, "machine-id"},
      {"placeholder machine ID: the UUID decides",
       Sources("00000000000000000000000000000000", uuid, false, {}), uuidFp, "product-uuid", true,
       uuidFp, "product-uuid"},
      {"uninitialized machine ID: the adapters decide",
       Sources("uninitialized\n", "", true, {Adapter("eth0", 1)}), mac, "mac", true, mac, "mac"},
      {"empty machine ID, another machine's adapters", Sources("", "", false, {Adapter("eth0", 1)}),
       macFingerprintOf({Adapter("eth0", 9)}), "mac", false, mac, "mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one directory, so a copy set aside by an earlier clone row would make a kept
    // row fail the exists check below.
    fs::remove(path_ + ".cloned");
    SetMachine(c.here);
    auto old = Identity::Ephemeral();
    base::Json j = base::Json::object();
    j["private_key"] = base::Base64Encode(old->Private());
    j["last_id"] = "123456789";
    j["machine"] = c.recorded;
    base::SetIfNotEmpty(j, "machine_source", c.source);
    Write(base::DumpJsonIndented(j));

    auto id = Identity::LoadOrCreate(path_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    // The flag, the key, the ID and the copy set aside must all tell the same story; a kept row
    // with a cleared ID, for example, would be half a regeneration.
    EXPECT_EQ((*id)->Regenerated(), !c.kept);
    EXPECT_EQ((*id)->PublicKey() == old->PublicKey(), c.kept);
    EXPECT_EQ((*id)->LastID(), c.kept ? "123456789" : "");
    EXPECT_EQ(fs::exists(path_ + ".cloned"), !c.kept);
    base::Json now = ReadJson();
    EXPECT_EQ(now["machine"], c.after);
    EXPECT_EQ(now["machine_source"], c.afterSource);
    // Recorded anew, the file is this machine's from now on.
    auto again = Identity::LoadOrCreate(path_);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE((*again)->Regenerated());
    EXPECT_EQ((*again)->PublicKey(), (*id)->PublicKey());
  }
}

// The same text the viewer page shows for a host key (the page computes it with Web Crypto).
TEST(KeyFingerprint, KnownAnswerAndOddInput) {
  // Holds the bytes 0 to 31. The first is zero, so the key has to travel as a string with a
  // length, not as C text.
  std::string key;
  for (int i = 0; i < 32; i++) key += char(i);
  EXPECT_EQ(KeyFingerprint(key), "630D CD29 66C4 3366 9112 5448");
  // One byte short of 32 gives an empty text instead of the fingerprint of a truncated key.
  EXPECT_EQ(KeyFingerprint(key.substr(0, 31)), "");
  EXPECT_EQ(KeyFingerprint(""), "");
}

TEST(Machine, UsableMachineID) {
  // A usable ID is 32 hex digits in either case, with surrounding whitespace ignored, and not all
  // zeros. The last two rows miss the length: 31 digits, and 32 digits with a dash between them.
  struct Case {
    std::string id;
    bool usable;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"00000000000000000000000000000000", false},
      {"uninitialized\n", false},
      {"", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef-0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usableMachineID(c.id), c.usable) << c.id;
    // The fingerprint is empty exactly when the ID is unusable, which lets the next source decide.
    EXPECT_EQ(machineIDFingerprintOf(c.id).empty(), !c.usable) << c.id;
  }
  // Case and the trailing newline are removed before hashing; otherwise the same ID spelled
  // differently would make the machine's own file look like a clone.
  EXPECT_EQ(machineIDFingerprintOf("0123456789ABCDEF0123456789ABCDEF\n"),
            machineIDFingerprintOf("0123456789abcdef0123456789abcdef"));
}

// A damaged file is an error, not a reason to create a new key: overwriting it would lose an
// identity that might still be repaired. JSON that is broken or has a field of the wrong type
// reports "parse", and a missing key or one that does not decode to 64 bytes reports "invalid
// private key".
TEST_F(IdentityFile, BadFilesAreRefusedAndLeftAlone) {
  // Its Base64 text is 88 characters ending in "==", so the row cut to 86 loses just the padding
  // and must still be refused.
  std::string key64 = base::Base64Encode(base::Bytes(64, 'k'));
  struct Case {
    std::string text, want;
  } cases[] = {
      {FileWith(base::Base64Encode(base::Bytes(63, 'k')), "", kHere),
       path_ + ": invalid private key"},
      {FileWith(base::Base64Encode(base::Bytes(65, 'k')), "", kHere),
       path_ + ": invalid private key"},
      {FileWith("not base64!", "", kHere), path_ + ": invalid private key"},
      {FileWith(key64.substr(0, 86), "", kHere), path_ + ": invalid private key"},
      {"{}", path_ + ": invalid private key"},
      {"", "parse " + path_ + ": "},
      {FileWith(key64, "", kHere).substr(0, 40), "parse " + path_ + ": "},
      {"[]", "parse " + path_ + ": "},
      {R"({"private_key": 5})", "parse " + path_ + ": "},
      {R"({"private_key": ")" + key64 + R"(", "last_id": 123456789})", "parse " + path_ + ": "},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto id = Identity::LoadOrCreate(path_);
    ASSERT_FALSE(id.ok()) << c.text;
    // The detail after the prefix comes from the parser and is not fixed, so the test asks only
    // that there is some.
    if (c.want.starts_with("parse ")) {
      EXPECT_TRUE(id.error().Message().starts_with(c.want)) << id.error().Message();
      EXPECT_GT(id.error().Message().size(), c.want.size());
    } else {
      EXPECT_EQ(id.error().Message(), c.want);
    }
    EXPECT_EQ(Read(path_), c.text);
    EXPECT_FALSE(fs::exists(path_ + ".cloned"));
  }
}

TEST_F(IdentityFile, ReadAndSaveErrorsAreReturned) {
  // An unreadable file (here a directory) is the read error itself.
  ASSERT_FALSE(base::MkdirAll(path_));
  auto id = Identity::LoadOrCreate(path_);
  ASSERT_FALSE(id.ok());
  EXPECT_NE(base::ErrnoOf(id.error()), 0) << id.error().Message();

  // A new key that cannot be saved is not used.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/file", "x"));
  auto unsaved = Identity::LoadOrCreate(dir_ + "/file/Corvane/identity.json");
  EXPECT_FALSE(unsaved.ok());
}

TEST_F(IdentityFile, SetLastIDSavesOnlyChanges) {
  auto id = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE((*id)->SetLastID("123456789"));
  EXPECT_EQ(ReadJson()["last_id"], "123456789");
  EXPECT_EQ((*id)->LastID(), "123456789");

  // With the file gone, a write would be visible as its return.
  fs::remove(path_);
  EXPECT_FALSE((*id)->SetLastID("123456789"));
  EXPECT_FALSE(fs::exists(path_));  // the same ID writes nothing

  auto loaded = Identity::LoadOrCreate(path_);  // recreated: a different key
  ASSERT_TRUE(loaded.ok());
  // The first object still holds its own key and writes the whole file, so this replaces the key
  // that loaded has just created; the reread below finds the first key with the new ID.
  EXPECT_FALSE((*id)->SetLastID("987654321"));
  auto reread = Identity::LoadOrCreate(path_);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->LastID(), "987654321");
  EXPECT_EQ((*reread)->PublicKey(), (*id)->PublicKey());
}

TEST(Ephemeral, NotPersisted) {
  auto id = Identity::Ephemeral();
  EXPECT_EQ(id->Path(), "");
  // With an empty path, saving succeeds without writing, so SetLastID can change the ID in memory
  // and report no error.
  EXPECT_FALSE(id->Save());
  EXPECT_FALSE(id->SetLastID("123456789"));
  EXPECT_EQ(id->LastID(), "123456789");
  auto copy = Identity::FromPrivateKey(id->Private());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->PublicKey(), id->PublicKey());
  // Dropping one byte leaves 63, and a key of the wrong length is refused.
  EXPECT_FALSE(Identity::FromPrivateKey(id->Private().substr(1)).ok());
}

TEST(DefaultPath, FollowsXDGConfigHome) {
  // Copied into strings before the environment changes, since setenv may invalidate what getenv
  // returned. Later xdg0 serves only to tell an unset variable from an empty one.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* xdg0 = std::getenv("XDG_CONFIG_HOME");
  std::string xdg = xdg0 ? xdg0 : "";

  ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(DefaultPath().value(), "/srv/conf/Corvane/identity.json");
  ::setenv("HOME", "/home/tester", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultPath().value(), "/home/tester/.config/Corvane/identity.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative XDG_CONFIG_HOME is ignored and the path falls back to HOME, so the key's place does
  // not depend on the working directory.
  EXPECT_EQ(DefaultPath().value(), "/home/tester/.config/Corvane/identity.json");

  ::setenv("HOME", home.c_str(), 1);
  if (xdg0) {
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Machine, UsableUUID) {
  // Whitespace, case, braces and dashes do not matter: the 03000200 placeholder is refused in
  // three spellings. All zeros, all F and a shortened UUID are refused as well.
  struct Case {
    std::string uuid;
    bool usable;
  } cases[] = {
      {"4C4C4544-0042-3510-8052-B4C04F4E4E32", true},
      {"  4c4c4544-0042-3510-8052-b4c04f4e4e32\n", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"ffffffffffffffffffffffffffffffff", false},
      {"03000200-0400-0500-0006-000700080009", false},
      {"{03000200-0400-0500-0006-000700080009}", false},
      {"03000200040005000006000700080009", false},
      {"4c4c4544-0042-3510-8052", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usableUUID(c.uuid), c.usable) << c.uuid;

  // Placeholders and non-UUID text give no platform fingerprint (the MAC fallback follows).
  EXPECT_EQ(platformFingerprintOf("00000000-0000-0000-0000-000000000000\n"), "");
  EXPECT_EQ(platformFingerprintOf("Not Settable"), "");
  EXPECT_EQ(platformFingerprintOf(""), "");
  std::string fp = platformFingerprintOf("4C4C4544-0042-3510-8052-B4C04F4E4E32\n");
  EXPECT_EQ(fp, platformFingerprintOf("4c4c4544-0042-3510-8052-b4c04f4e4e32"));
}

TEST(Machine, FingerprintForm) {
  std::string fp = fingerprint("mac", "00:11:22:33:44:55");
  ASSERT_EQ(fp.size(), 4u + 32u);
  EXPECT_EQ(fp.substr(0, 4), "mac:");
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(fingerprint("mac", " 00:11:22:33:44:55\n"), fp);  // trimmed
  EXPECT_EQ(fingerprint("mac", "00:11:22:33:44:55"), fp);
  // The offsets skip "platform:" (9 characters) and "mac:" (4), so the digests alone are compared.
  // They differ because the kind is part of the hashed text.
  EXPECT_NE(fingerprint("platform", "00:11:22:33:44:55").substr(9), fp.substr(4));
  // SHA-256("corvane-machine-v1|mac|00:11:22:33:44:55"), first 16 bytes.
  base::Bytes sum = base::Sha256("corvane-machine-v1|mac|00:11:22:33:44:55");
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    char b[3];
    // Without the cast, a byte above 0x7f could be sign-extended, print as ffffff.. and be cut to
    // "ff" by the three-byte buffer.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(sum[i]));
    hex += b;
  }
  EXPECT_EQ(fp, "mac:" + hex);
}

TEST(Machine, MacFingerprint) {
  // Builds the address from a list of bytes, so that zero bytes are kept.
  auto mac = [](std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); };
  std::vector<NetInterface> ifaces = {
      {"lo", true, mac({0, 0, 0, 0, 0, 0})},
      {"eth0", false, mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})},
      {"docker0", false, mac({0x02, 0x42, 0xAC, 0x11, 0x00, 0x02})},  // locally administered
      {"wlan0", false, mac({0xF0, 0x9F, 0xC2, 0x01, 0x02, 0x03})},
      {"ib0", false, std::string(20, '\x01')},  // not 6 bytes
      {"tun0", false, ""},
  };
  std::string fp = macFingerprintOf(ifaces);
  // Only eth0 and wlan0 remain, written in lower case and joined by a comma. docker0 drops out
  // because bit 0x02 of its first byte is set; 0x00 and 0xF0 have it clear.
  EXPECT_EQ(fp, fingerprint("mac", "00:1a:2b:3c:4d:5e,f0:9f:c2:01:02:03"));

  std::vector<NetInterface> reversed(ifaces.rbegin(), ifaces.rend());
  // The addresses are sorted before hashing, so the order in which the system lists its adapters
  // has no effect.
  EXPECT_EQ(macFingerprintOf(reversed), fp);

  // Loopback, a locally administered address and a 20-byte address leave nothing to hash, and the
  // result is empty, not the hash of an empty list.
  EXPECT_EQ(macFingerprintOf({ifaces[0], ifaces[2], ifaces[4]}), "");
  EXPECT_EQ(macFingerprintOf({}), "");
}

TEST(Machine, CurrentMachineIsStableHere) {
  // The value depends on the host, so the test compares two calls instead of expecting a fixed
  // text, and an empty result is accepted.
  std::string m = currentMachine();
  EXPECT_EQ(currentMachine(), m);
  if (!m.empty()) {
    EXPECT_TRUE(m.starts_with("platform:") || m.starts_with("mac:")) << m;
  }
}

}  // namespace
}  // namespace identity
