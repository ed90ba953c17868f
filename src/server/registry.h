// The device registry: one stable nine-digit device ID per public key. Kept in an SQLite
// database (DIR/devices.db, write-ahead log, one row per key, an index on the ID), so that
// registering a key costs the same however many there are; in memory when DIR is empty.
// A devices.json left by an older server is read into the database once and renamed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// A new device ID drawn at random: nine digits, never starting with 0.
std::string RandomDeviceID();

class Registry {
 public:
  static base::Result<std::unique_ptr<Registry>> Open(const std::string& dir, base::LoggerPtr log);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The device ID of a public key, assigned and saved on first sight.
  base::Result<std::string> IDFor(const std::string& pubkey);
  // Keys known.
  size_t Size();
  // Calls fn for every key and its ID (a registry kept in a directory only).
  base::Error ForEach(const std::function<void(const std::string& key, const std::string& id)>& fn);
  // Drops the page cache (pages are read again when needed).
  void ReleaseMemory();

 private:
  Registry() = default;
  base::Error Exec(const char* sql);
  base::Error Migrate(const std::string& dir);
  base::Error Err(const char* what);
  base::Result<std::string> MemoryIDFor(const std::string& pubkey);

  std::mutex mu_;  // guards the connection and its statements
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool memory_ = false;  // no directory: the compact in-memory schema
  base::LoggerPtr log_;
};

}  // namespace server
