#include "identity/identity.h"

#include <cctype>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "identity/machine.h"

namespace identity {

using base::Error;

base::Result<std::string> DefaultPath() {
  std::string dir;
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    dir = x;
  } else {
    std::string home = base::HomeDir();
    if (home.empty()) {
      return Error::New(
          "identity: no configuration directory: neither $XDG_CONFIG_HOME nor "
          "$HOME is set");
    }
    dir = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(dir, "Corvane"), "identity.json");
}

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct FileContent {
  std::string private_key;
  std::string last_id;
  std::string machine;
  std::string machine_source;  // absent in files of earlier versions
};

// Decodes the identity file's JSON; a value of the wrong type is a decoding error.
base::Result<FileContent> DecodeFile(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::New("identity file is not a JSON object");
  FileContent f;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"private_key", &f.private_key},
                          {"last_id", &f.last_id},
                          {"machine", &f.machine},
                          {"machine_source", &f.machine_source}}) {
    const base::Json* v = base::GetField(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Error::New(std::string("\"") + key + "\" is not a string");
    *out = v->get<std::string>();
  }
  return f;
}

IdentityPtr Fresh(const std::string& path, const MachineFingerprint& machine) {
  return std::make_shared<Identity>(base::Ed25519Generate().priv, "", path, machine.value,
                                    std::string(ToString(machine.source)));
}

}  // namespace

Identity::Identity(base::Bytes priv, std::string last_id, std::string path, std::string machine,
                   std::string machine_source)
    : priv_(std::move(priv)),
      path_(std::move(path)),
      machine_(std::move(machine)),
      machine_source_(std::move(machine_source)),
      last_id_(std::move(last_id)) {}

base::Result<IdentityPtr> Identity::LoadOrCreate(const std::string& path) {
  const MachineSources sources = machineSourcesFunc ? machineSourcesFunc() : MachineSources{};
  const std::vector<MachineFingerprint> mine = fingerprintsOf(sources);
  const MachineFingerprint current = mine.empty() ? MachineFingerprint{} : mine.front();

  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (!base::IsNotExist(data.error())) return data.error();
    IdentityPtr id = Fresh(path, current);
    if (Error e = id->Save()) return e;
    return id;
  }

  auto file = DecodeFile(*data);
  if (!file.ok()) {
    return Error::Wrap("parse " + path + ": " + file.error().Message(), file.error());
  }
  auto priv = base::Base64Decode(file->private_key);
  if (!priv || priv->size() != 64) return Error::New(path + ": invalid private key");

  auto id = std::make_shared<Identity>(std::move(*priv), file->last_id, path, file->machine,
                                       file->machine_source);
  if (current.value.empty()) return id;  // nothing to compare against
  auto rerecord = [&]() -> base::Result<IdentityPtr> {
    auto again = std::make_shared<Identity>(id->priv_, file->last_id, path, current.value,
                                            std::string(ToString(current.source)));
    if (Error e = again->Save()) return e;
    return again;
  };
  // A file from before machine binding: adopt it for this machine.
  if (file->machine.empty()) return rerecord();
  if (file->machine == current.value) {
    if (file->machine_source == ToString(current.source)) return id;
    return rerecord();  // once, to say where the fingerprint comes from
  }
  // Recorded from another source of this same machine (an earlier version took the network
  // addresses, or the platform UUID when it ran as root): the same machine, recorded anew.
  for (size_t i = 1; i < mine.size(); i++)
    if (file->machine == mine[i].value) return rerecord();
  // A run as root recorded the platform UUID, which this user may not read: nothing says the
  // file came from elsewhere. (Files of this version say which source they used, so a machine
  // ID from another installation is not mistaken for a UUID.)
  bool fromUUID = file->machine_source == ToString(MachineSource::kProductUUID) ||
                  (file->machine_source.empty() && file->machine.starts_with("platform:"));
  if (fromUUID && sources.productUUIDHidden) return rerecord();

  // The file was made on another machine (a cloned disk): keep its bytes for the user and
  // start over with a new key, which gets a new device ID at the next sign-in.
  (void)base::WriteFileAtomic(path + ".cloned", *data, 0600);
  IdentityPtr fresh = Fresh(path, current);
  if (Error e = fresh->Save()) return e;
  fresh->regenerated_ = true;
  return fresh;
}

std::string KeyFingerprint(std::string_view publicKey) {
  if (publicKey.size() != 32) return {};
  base::Bytes sum = base::Sha256(publicKey);
  std::string hex = base::HexEncode(std::string_view(sum).substr(0, 12));
  std::string out;
  for (size_t i = 0; i < hex.size(); i++) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += char(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

IdentityPtr Identity::Ephemeral() {
  return Fresh("", {});
}

base::Result<IdentityPtr> Identity::FromPrivateKey(std::string_view priv64, const std::string& path,
                                                   const std::string& last_id) {
  if (priv64.size() != 64) return Error::New("identity: invalid private key");
  return std::make_shared<Identity>(base::Bytes(priv64), last_id, path, "", "");
}

Error Identity::Save() const {
  if (path_.empty()) return {};
  if (std::string dir = DirOf(path_); !dir.empty()) {
    if (Error e = base::MkdirAll(dir, 0700)) return e;
  }
  base::Json j = base::Json::object();
  j["private_key"] = base::Base64Encode(priv_);
  base::SetIfNotEmpty(j, "last_id", LastID());
  base::SetIfNotEmpty(j, "machine", machine_);
  base::SetIfNotEmpty(j, "machine_source", machine_source_);
  return base::WriteFileAtomic(path_, base::DumpJsonIndented(j), 0600);
}

std::string Identity::PublicKey() const {
  return base::Base64Encode(PublicKeyBytes());
}

std::string_view Identity::PublicKeyBytes() const {
  return std::string_view(priv_).substr(32);
}

base::Bytes Identity::Sign(std::string_view msg) const {
  return base::Ed25519Sign(priv_, msg);
}

std::string Identity::LastID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_id_;
}

Error Identity::SetLastID(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (id == last_id_) return {};
    last_id_ = id;
  }
  return Save();
}

}  // namespace identity
