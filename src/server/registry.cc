#include "server/registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

namespace server {

std::string RandomDeviceID() {
  auto b = base::RandomBytes(8);
  uint64_t v = 0;
  for (unsigned char ch : b) v = v << 8 | ch;
  return std::to_string(100000000 + v % 900000000);
}

namespace {

std::string RandomID() {
  return RandomDeviceID();
}

// How the in-memory store keeps a key: the 32 bytes of a public key (what every signed-in
// device has, canonical Base64 of 32 bytes), or any other text behind a '~', made longer
// than 32 bytes when it would be exactly that, so that no two keys share a form.
std::string PackKey(const std::string& key) {
  if (key.size() == 44) {
    if (auto raw = base::Base64Decode(key); raw && raw->size() == 32)
      if (base::Base64Encode(*raw) == key) return *raw;
  }
  std::string t = "~" + key;
  if (t.size() == 32) t += '~';
  return t;
}

}  // namespace

base::Error Registry::Err(const char* what) {
  return base::Error::New(std::string("registry: ") + what + ": " + sqlite3_errmsg(db_));
}

base::Error Registry::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg ? msg : "failed";
  sqlite3_free(msg);
  return base::Error::New("registry: " + text);
}

base::Result<std::unique_ptr<Registry>> Registry::Open(const std::string& dir,
                                                       base::LoggerPtr log) {
  std::unique_ptr<Registry> r(new Registry());
  r->log_ = base::OrDefault(log);
  // In memory, the database is one buffer of SQLite's "memdb" file system (private to this
  // connection), which grows as a whole, rather than ":memory:", whose pages are each an
  // allocation of their own for good: made during sign-ins, a few hundred of them would lie
  // among the connections' buffers and keep pages of those from going back to the system
  // after the connections have gone. What the page cache holds on top can be dropped
  // (ReleaseMemory).
  std::string path = "file:registry?vfs=memdb";
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (!dir.empty()) {
    if (auto e = base::MkdirAll(dir, 0700)) return e;
    path = base::JoinPath(dir, "devices.db");
    flags &= ~SQLITE_OPEN_URI;
  }
  if (sqlite3_open_v2(path.c_str(), &r->db_, flags, nullptr) != SQLITE_OK)
    return r->Err(path.c_str());
  sqlite3_busy_timeout(r->db_, 5000);
  r->memory_ = dir.empty();
  if (r->memory_) {
    // Nothing to stay compatible with in memory, so the rows are kept small (a crowd of new
    // devices leaves them behind for good): the ID is the row's integer key, the public key
    // its 32 bytes, found through an index of their first 8 (what matches there is
    // compared in full), so that the key is not stored twice. About 70 bytes a device
    // instead of 130.
    if (auto e = r->Exec("CREATE TABLE devices(id INTEGER PRIMARY KEY, key BLOB NOT NULL);"
                         "CREATE INDEX devices_key ON devices(substr(key, 1, 8));"))
      return e;
    if (sqlite3_prepare_v2(r->db_,
                           "SELECT id FROM devices WHERE substr(key, 1, 8) = substr(?1, 1, 8) "
                           "AND key = ?1",
                           -1, &r->find_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r->db_, "INSERT INTO devices(key, id) VALUES(?1, ?2)", -1, &r->insert_,
                           nullptr) != SQLITE_OK)
      return r->Err("prepare");
    return r;
  }
  // The write-ahead log makes a new key one appended page, not a rewrite. With it, NORMAL
  // keeps the database whole across crashes; a power cut may forget the newest keys, whose
  // devices then get new IDs, which is what they would have got a moment earlier anyway.
  if (auto e = r->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE IF NOT EXISTS devices("
                       "  key TEXT PRIMARY KEY NOT NULL,"
                       "  id TEXT NOT NULL) WITHOUT ROWID;"
                       "CREATE UNIQUE INDEX IF NOT EXISTS devices_id ON devices(id);"))
    return e;
  if (sqlite3_prepare_v2(r->db_, "SELECT id FROM devices WHERE key = ?1", -1, &r->find_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, "INSERT INTO devices(key, id) VALUES(?1, ?2)", -1, &r->insert_,
                         nullptr) != SQLITE_OK)
    return r->Err("prepare");
  if (!dir.empty())
    if (auto e = r->Migrate(dir)) return e;
  return r;
}

void Registry::ReleaseMemory() {
  std::lock_guard<std::mutex> lk(mu_);
  sqlite3_db_release_memory(db_);
}

Registry::~Registry() {
  sqlite3_finalize(find_);
  sqlite3_finalize(insert_);
  if (db_) sqlite3_close(db_);
}

base::Error Registry::Migrate(const std::string& dir) {
  std::string old = base::JoinPath(dir, "devices.json");
  auto text = base::ReadFile(old);
  if (!text) return base::IsNotExist(text.error()) ? base::Error() : text.error();
  auto j = base::ParseJson(*text);
  if (!j) return base::Error::Prefix("devices.json: ", j.error());
  if (auto e = Exec("BEGIN")) return e;
  size_t n = 0;
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO devices(key, id) VALUES(?1, ?2)", -1, &put,
                     nullptr);
  if (auto* devs = base::GetField(*j, "devices"); devs && devs->is_object()) {
    for (auto& [key, v] : devs->items()) {
      if (!v.is_string()) continue;
      std::string id = v.get<std::string>();
      sqlite3_bind_text(put, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      n += sqlite3_step(put) == SQLITE_DONE && sqlite3_changes(db_) > 0;
      sqlite3_reset(put);
    }
  }
  sqlite3_finalize(put);
  if (auto e = Exec("COMMIT")) return e;
  // Renamed, not removed: the old file stays as a record, and is not read again.
  if (std::rename(old.c_str(), (old + ".migrated").c_str()) != 0)
    return base::Error::New("registry: cannot rename " + old);
  log_->Info("device IDs moved into the database", {{"devices", n}});
  return {};
}

base::Result<std::string> Registry::IDFor(const std::string& pubkey) {
  std::lock_guard<std::mutex> lk(mu_);
  if (memory_) return MemoryIDFor(pubkey);
  sqlite3_bind_text(find_, 1, pubkey.data(), static_cast<int>(pubkey.size()), SQLITE_STATIC);
  std::string id;
  if (sqlite3_step(find_) == SQLITE_ROW)
    id = reinterpret_cast<const char*>(sqlite3_column_text(find_, 0));
  sqlite3_reset(find_);
  if (!id.empty()) return id;
  for (int tries = 0; tries < 16; ++tries) {
    id = RandomID();
    sqlite3_bind_text(insert_, 1, pubkey.data(), static_cast<int>(pubkey.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc == SQLITE_DONE) return id;
    if (rc != SQLITE_CONSTRAINT) return Err("insert");
    // The ID is taken: draw again.
  }
  return base::Error::New("registry: no free device ID found");
}

base::Error Registry::ForEach(
    const std::function<void(const std::string& key, const std::string& id)>& fn) {
  if (memory_) return base::Error::New("registry: an in-memory registry cannot be listed");
  std::lock_guard<std::mutex> lk(mu_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT key, id FROM devices ORDER BY key", -1, &st, nullptr) !=
      SQLITE_OK)
    return Err("list");
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int col) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
    };
    fn(text(0), text(1));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Err("list");
  return {};
}

size_t Registry::Size() {
  std::lock_guard<std::mutex> lk(mu_);
  sqlite3_stmt* st = nullptr;
  size_t n = 0;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM devices", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = static_cast<size_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return n;
}

}  // namespace server

namespace server {

// Under mu_.
base::Result<std::string> Registry::MemoryIDFor(const std::string& pubkey) {
  const std::string key = PackKey(pubkey);
  const int n = static_cast<int>(key.size());
  sqlite3_bind_blob(find_, 1, key.data(), n, SQLITE_STATIC);
  int64_t found = 0;
  if (sqlite3_step(find_) == SQLITE_ROW) found = sqlite3_column_int64(find_, 0);
  sqlite3_reset(find_);
  if (found) return std::to_string(found);
  for (int tries = 0; tries < 16; ++tries) {
    std::string id = RandomID();
    sqlite3_bind_blob(insert_, 1, key.data(), n, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, std::stoll(id));
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc == SQLITE_DONE) return id;
    if (rc != SQLITE_CONSTRAINT) return Err("insert");
  }
  return base::Error::New("registry: no free device ID found");
}

}  // namespace server
