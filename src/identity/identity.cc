#include "identity/identity.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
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
};

// Decodes the identity file's JSON; a value of the wrong type is a decoding error.
base::Result<FileContent> DecodeFile(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::New("identity file is not a JSON object");
  FileContent f;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"private_key", &f.private_key},
                          {"last_id", &f.last_id},
                          {"machine", &f.machine}}) {
    const base::Json* v = base::GetField(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Error::New(std::string("\"") + key + "\" is not a string");
    *out = v->get<std::string>();
  }
  return f;
}

IdentityPtr Fresh(const std::string& path, const std::string& machine) {
  return std::make_shared<Identity>(base::Ed25519Generate().priv, "", path, machine);
}

}  // namespace

Identity::Identity(base::Bytes priv, std::string last_id, std::string path, std::string machine)
    : priv_(std::move(priv)),
      path_(std::move(path)),
      machine_(std::move(machine)),
      last_id_(std::move(last_id)) {}

base::Result<IdentityPtr> Identity::LoadOrCreate(const std::string& path) {
  const std::string current = currentMachineFunc ? currentMachineFunc() : std::string();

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

  auto id = std::make_shared<Identity>(std::move(*priv), file->last_id, path, file->machine);
  if (current.empty()) return id;  // nothing to compare against
  if (file->machine.empty()) {
    // A file from before machine binding: adopt it for this machine.
    id = std::make_shared<Identity>(id->priv_, file->last_id, path, current);
    if (Error e = id->Save()) return e;
    return id;
  }
  if (file->machine == current) return id;

  // The file was made on another machine (a cloned disk): keep its bytes for the user and
  // start over with a new key, which gets a new device ID at the next sign-in.
  (void)base::WriteFileAtomic(path + ".cloned", *data, 0600);
  IdentityPtr fresh = Fresh(path, current);
  if (Error e = fresh->Save()) return e;
  fresh->regenerated_ = true;
  return fresh;
}

IdentityPtr Identity::Ephemeral() {
  return Fresh("", "");
}

base::Result<IdentityPtr> Identity::FromPrivateKey(std::string_view priv64, const std::string& path,
                                                   const std::string& last_id) {
  if (priv64.size() != 64) return Error::New("identity: invalid private key");
  return std::make_shared<Identity>(base::Bytes(priv64), last_id, path, "");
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
