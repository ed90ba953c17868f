/*
 * Serves HTTP requests that save downloads to disk piece by piece, reveal finished files, read
 * offered local files and place received ones on the clipboard. A save starts with begin, which
 * creates the file and returns an id, goes on with data requests that append in order, and
 * finishes with end, which checks the size, or abort, which deletes the file. The id leads to the
 * shared save record in `open`; a completed path moves to `saved`. One mutex guards this
 * bookkeeping and is released while file contents travel, so requests for different saves can run
 * side by side.
 */
#include "files/saver.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/json.h"
#include "files/common.h"

namespace files {
namespace {

using base::Json;

constexpr size_t kBeginLimit = 4096;
constexpr size_t kListLimit = 1048576;
// The most one clipboard copy may bring onto this computer: what a host accepts from us.
constexpr int64_t kClipLimit = int64_t{4} << 30;

// One download between begin and end. It is shared because a data request keeps its own reference
// while an abort on another thread takes the save out of `open`.
struct Saving {
  File f;
  std::string path;
  int64_t size = 0;
  int64_t got = 0;                // written by the one data request holding `busy`
  std::atomic<bool> busy{false};  // a data or end request is working on this save
};

// Decodes the first JSON value of a body; trailing bytes are not looked at. A body cut off
// by the read limit does not decode.
std::optional<Json> DecodeJson(const std::string& body) {
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A body of `null` acts as an empty object, so each field keeps the default set by the handler.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Fails only on a wrong type. A missing or null field succeeds and leaves `out` untouched, so the
// caller's initial value is the default.
bool GetStr(const Json& j, const char* key, std::string& out) {
  const Json* f = base::GetField(j, key);
  if (!f || f->is_null()) return true;
  if (!f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

bool GetI64(const Json& j, const char* key, int64_t& out) {
  const Json* f = base::GetField(j, key);
  if (!f || f->is_null()) return true;
  auto v = base::GetInt(j, key);
  // Numbers written as floats are refused, even where GetInt yields a value for them.
  if (!v || f->is_number_float()) return false;
  out = *v;
  return true;
}

bool GetStrList(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* f = base::GetField(j, key);
  if (!f || f->is_null()) return true;
  if (!f->is_array()) return false;
  for (const auto& p : *f) {
    if (!p.is_string()) return false;
    out.push_back(p.get<std::string>());
  }
  return true;
}

// A decimal query value; missing or malformed values count as 0.
int64_t QueryInt(const HttpRequest& r, const char* key) {
  std::string s = r.Query(key);
  int64_t v = 0;
  const char* b = s.data();
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over: "+5" gives 5.
  if (!s.empty() && s[0] == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" gives 0 and not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

void WriteJson(HttpResponse& w, const Json& j) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(base::DumpJson(j) + "\n");
}

base::Error Err(const char* text) {
  return base::Error::New(text);
}

// Whether `size` more bytes fit on the file system that holds `folder` (or the nearest folder
// above it that exists yet). When nothing can be asked, the write itself will tell.
bool Fits(std::string folder, int64_t size) {
  for (;;) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) == 0) {
      // The product of two 64-bit counts can't overflow in 128 bits: 1000 free blocks of 4096
      // bytes make 4096000. Casting `size` relies on Begin having refused negative sizes.
      const auto avail = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
      return avail >= static_cast<unsigned __int128>(size);
    }
    std::string up = DirName(folder);
    // When DirName has nothing higher to offer, the climb ends here instead of looping forever.
    if (up == folder || up.empty()) return true;
    folder = up;
  }
}

}  // namespace

struct Saver::Impl {
  UserFunc user_fn;
  std::function<base::Error(const std::vector<std::string>&)> on_clipboard_files;
  std::function<base::Error(const std::string&)> reveal = RevealFile;
  ClipBatches clip;

  std::mutex mu;  // guards everything below
  std::optional<User> u;
  std::set<std::string> offered;
  // Ids of open saves that belong to a clipboard copy; End looks here to decide whether the
  // finished file joins the batch.
  std::set<std::string> clip_saving;
  std::string clip_batch;  // the batch clip_bytes counts
  int64_t clip_bytes = 0;  // announced by the saves begun in it
  std::map<std::string, std::shared_ptr<Saving>> open;
  std::set<std::string> saved;

  // Asks for the user on first need and keeps it; a failure isn't kept, so the next request tries
  // again. `user_fn` runs with `mu` held, which stops two requests from each obtaining a user, but
  // it must not call back into anything that locks `mu`.
  base::Result<User> GetUser() {
    std::lock_guard<std::mutex> lk(mu);
    if (u) return *u;
    if (!user_fn) return base::Error::New("no user");
    auto r = user_fn();
    if (!r.ok()) return r.error();
    u = *r;
    return *r;
  }

  // The descriptor is released with the last reference, so a request still writing on
  // another thread never touches a reused descriptor; the name is gone at once.
  static void Discard(const std::shared_ptr<Saving>& s) {
    if (s) ::unlink(s->path.c_str());
  }

  void Begin(HttpResponse& w, const HttpRequest& r) {
    auto body = r.ReadBody(kBeginLimit);
    std::optional<Json> j;
    if (body.ok()) j = DecodeJson(*body);
    std::string name, clip_name, pull;
    int64_t size = 0;
    // A missing size counts as 0, and End then accepts only an empty file. Negative sizes stop
    // here because the arithmetic below depends on that.
    if (!j || !GetStr(*j, "name", name) || !GetI64(*j, "size", size) ||
        !GetStr(*j, "clip", clip_name) || !GetStr(*j, "pull", pull) || size < 0) {
      return HttpError(w, "bad request", 400);
    }
    // No lazy paste is ever pending in this application.
    if (!pull.empty()) return HttpError(w, "the paste was canceled", 400);
    // A host decides what it copies and what sizes it declares, so what one copy can bring
    // is capped here, whatever the page was told.
    if (!clip_name.empty()) {
      std::lock_guard<std::mutex> lk(mu);
      if (clip_batch != clip_name) {
        clip_batch = clip_name;
        clip_bytes = 0;
      }
      // `clip_bytes` stays between 0 and the limit, so the subtraction can't overflow as adding a
      // huge `size` could. With 3 GiB already announced, a file of exactly 1 GiB passes, and after
      // it even one byte more is refused.
      if (size > kClipLimit - clip_bytes)
        return HttpError(w, "the copied files are larger than 4 GB", 400);
      clip_bytes += size;
    }

    auto s = std::make_shared<Saving>();
    // The lambda lets each step stop at its first error, so all of these failures share the one
    // 500 answer below.
    base::Error err = [&]() -> base::Error {
      auto usr = GetUser();
      if (!usr.ok()) return usr.error();
      auto clean = CleanName(name);
      if (!clean.ok()) return clean.error();
      std::string folder = usr->Downloads;
      if (!clip_name.empty()) {
        auto d = clip.Dir(*usr, clip_name);
        if (!d.ok()) return d.error();
        folder = *d;
      }
      return usr->Run([&]() -> base::Error {
        // Asked before the file is created, so a refusal for lack of space leaves no file behind.
        if (!Fits(folder, size)) return Err("not enough free space on this computer");
        auto f = CreateUnique(folder, *clean);
        if (!f.ok()) return f.error();
        s->f = std::move(*f);
        return {};
      });
    }();
    if (err) return HttpError(w, Friendly(err), 500);
    // Taken from the created file, not joined from folder and name. The page gets this exact text
    // and must send it back unchanged to show the file.
    s->path = s->f.path();
    s->size = size;
    std::string id = base::randHex(12);
    {
      // The save is published only after its path and size are set, so a request that finds it
      // under `mu` sees them filled in.
      std::lock_guard<std::mutex> lk(mu);
      open[id] = s;
      if (!clip_name.empty()) clip_saving.insert(id);
    }
    Json out;
    out["id"] = id;
    out["path"] = s->path;
    WriteJson(w, out);
  }

  // Appends one body to a save. `off` must equal the bytes already written, so a repeated or
  // skipped piece is refused: after a first piece of 32768 bytes the next must say 32768. A read
  // or write error, or too much data, ends the whole save and deletes its file.
  void Data(HttpResponse& w, const HttpRequest& r) {
    std::string id = r.Query("id");
    int64_t off = QueryInt(r, "off");
    std::shared_ptr<Saving> s;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = open.find(id);
      if (it == open.end()) return HttpError(w, "unknown download", 400);
      s = it->second;
      // The page sends one data request at a time; anything overlapping is out of order.
      if (off != s->got || s->busy.exchange(true)) return HttpError(w, "out of order", 400);
    }
    base::Error err;
    // With size 100 and 90 bytes written, `allow` is 11: ten more bytes are fine, while an
    // eleventh brings `got` to 101 and fails the check after the loop.
    int64_t allow = s->size - s->got + 1;  // one byte more than still fits tells overflow
    char buf[32768];
    while (allow > 0) {
      auto n = r.body ? r.body(std::span<char>(buf, std::min<int64_t>(sizeof buf, allow)))
                      : base::Result<size_t>(size_t{0});
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if ((err = s->f.Write(std::string_view(buf, *n)))) break;
      s->got += static_cast<int64_t>(*n);
      allow -= static_cast<int64_t>(*n);
    }
    if (!err && s->got > s->size) err = Err("more data than announced");
    if (err) {
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = open.find(id);
        // An abort may have removed the save while the body was being written, so the entry is
        // looked up again.
        if (it != open.end() && it->second == s) open.erase(it);
        clip_saving.erase(id);
        Discard(s);
      }
      s->busy.store(false);
      return HttpError(w, Friendly(err), 400);
    }
    // Cleared before the answer goes out; otherwise the page's next piece, sent on seeing the 204,
    // could be refused as out of order.
    s->busy.store(false);
    w.WriteHeader(204);
  }

  // Takes the save out of `open` first, so no later request can find it, then closes and checks
  // the file without holding `mu`.
  void End(HttpResponse& w, const HttpRequest& r) {
    std::string id = r.Query("id");
    std::shared_ptr<Saving> s;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = open.find(id);
      if (it == open.end()) return HttpError(w, "unknown download", 400);
      // A save still being written stays open, and the page can send end again later.
      if (it->second->busy.load()) return HttpError(w, "out of order", 400);
      s = std::move(it->second);
      open.erase(it);
    }
    // Closing can report a write that failed late, so its result counts before the size is
    // compared. A save that got 90 of 100 bytes is deleted as incomplete.
    base::Error err = s->f.Close();
    if (!err && s->got != s->size) err = Err("download incomplete");
    if (err) {
      ::unlink(s->path.c_str());
      std::lock_guard<std::mutex> lk(mu);
      clip_saving.erase(id);
      return HttpError(w, Friendly(err), 400);
    }
    bool batch;
    {
      std::lock_guard<std::mutex> lk(mu);
      saved.insert(s->path);
      batch = clip_saving.erase(id) > 0;
    }
    if (batch) clip.Add(s->path);
    Json out;
    out["path"] = s->path;
    WriteJson(w, out);
  }

  // An unknown id also gets 204, so aborting twice, or after the save has ended, is no error.
  void Abort(HttpResponse& w, const HttpRequest& r) {
    std::string id = r.Query("id");
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = open.find(id);
      if (it != open.end()) {
        Discard(it->second);
        open.erase(it);
      }
      clip_saving.erase(id);
    }
    w.WriteHeader(204);
  }

  void Show(HttpResponse& w, const HttpRequest& r) {
    std::string path = r.Query("path");
    bool known;
    std::function<base::Error(const std::string&)> show;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The path must match a completed save exactly, and a user must currently be held.
      known = saved.count(path) > 0 && u.has_value();
      show = reveal;
    }
    if (!known) return HttpError(w, "unknown file", 400);
    // The function was copied under the lock and runs outside it, so a slow one doesn't hold up
    // other requests. An empty one counts as success.
    if (base::Error e = show ? show(path) : base::Error()) return HttpError(w, Friendly(e), 400);
    w.WriteHeader(204);
  }

  void ClipSet(HttpResponse& w, const HttpRequest& r) {
    auto body = r.ReadBody(kListLimit);
    std::optional<Json> j;
    if (body.ok()) j = DecodeJson(*body);
    std::vector<std::string> paths;
    if (!j || !GetStrList(*j, "paths", paths)) return HttpError(w, "bad request", 400);
    if (base::Error e = clip.Check(paths)) return HttpError(w, Friendly(e), 400);
    std::function<base::Error(const std::vector<std::string>&)> place;
    {
      std::lock_guard<std::mutex> lk(mu);
      place = on_clipboard_files;
    }
    // Without a callback the request fails, so the page learns that nothing was placed.
    base::Error e = place ? place(paths) : Err("clipboard sharing is off");
    if (e) return HttpError(w, Friendly(e), 400);
    w.WriteHeader(204);
  }

  void Read(HttpResponse& w, const HttpRequest& r) {
    std::string path = r.Query("path");
    {
      std::lock_guard<std::mutex> lk(mu);
      // Compared as plain text against the offered paths; another spelling of the same file is
      // refused.
      if (!offered.count(path)) return HttpError(w, "file not offered", 400);
    }
    int64_t off = QueryInt(r, "off");
    int64_t n = QueryInt(r, "n");
    // QueryInt turns a missing or malformed `n` into 0, which is refused here.
    if (off < 0 || n < 1 || n > kMaxRead) return HttpError(w, "bad range", 400);
    auto usr = GetUser();
    if (!usr.ok()) return HttpError(w, Friendly(usr.error()), 400);
    std::optional<File> f;
    // Only the opening goes through Run; the reads below use the open file directly.
    base::Error err = usr->Run([&]() -> base::Error {
      auto o = File::OpenRead(path);
      if (!o.ok()) return o.error();
      f.emplace(std::move(*o));
      return {};
    });
    if (err) return HttpError(w, Friendly(err), 400);
    w.SetHeader("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    // A request for 200000 bytes uses a 65536-byte buffer and, if each read fills it, takes four
    // reads, the last of 3392 bytes.
    std::string buf(std::min<int64_t>(n, 65536), '\0');
    while (n > 0) {
      auto got = f->ReadAt(std::span<char>(buf.data(), std::min<int64_t>(buf.size(), n)), off);
      // The 200 status is already set, so a read error can only cut the body short, just as the
      // end of the file does.
      if (!got.ok() || *got == 0) break;
      if (w.Write(std::string_view(buf.data(), *got))) break;
      off += static_cast<int64_t>(*got);
      n -= static_cast<int64_t>(*got);
    }
  }

  // Checks the body but refuses even a valid offer; only the error text tells the two cases apart.
  void ClipOffer(HttpResponse& w, const HttpRequest& r) {
    auto body = r.ReadBody(kListLimit);
    std::optional<Json> j;
    if (body.ok()) j = DecodeJson(*body);
    bool ok = j.has_value();
    if (ok) {
      int64_t offer = 0;
      ok = GetI64(*j, "offer", offer) && offer >= 0 && offer <= 0xFFFFFFFFll;
    }
    if (ok) {
      if (const Json* f = base::GetField(*j, "files"); f && !f->is_null()) {
        ok = f->is_array();
        for (size_t i = 0; ok && i < f->size(); ++i) {
          const Json& cf = (*f)[i];
          std::string name;
          int64_t size = 0;
          ok = (cf.is_object() || cf.is_null()) &&
               (cf.is_null() || (GetStr(cf, "name", name) && GetI64(cf, "size", size)));
        }
      }
    }
    if (!ok) return HttpError(w, "bad request", 400);
    HttpError(w, "this computer can't hold files on the clipboard before they arrive", 400);
  }

  void Serve(HttpResponse& w, const HttpRequest& r) {
    std::string origin = r.Header("Origin");
    // Browsers don't let a page from another origin add a custom header without asking the server
    // first. Origin may be absent, but when present it must name the host the request was sent to.
    if ((r.method != "GET" && r.method != "POST") || r.Header("X-Corvane").empty() ||
        (!origin.empty() && origin != "http://" + r.Header("Host"))) {
      return HttpError(w, "forbidden", 403);
    }
    std::string op = r.path.empty() || r.path[0] != '/' ? r.path : r.path.substr(1);
    // "read" is the one GET operation and the others are POST. An unknown operation sent with GET
    // therefore gets 405, not 404.
    if ((op == "read") != (r.method == "GET")) return HttpError(w, "method not allowed", 405);
    if (op == "begin") return Begin(w, r);
    if (op == "data") return Data(w, r);
    if (op == "end") return End(w, r);
    if (op == "abort") return Abort(w, r);
    if (op == "show") return Show(w, r);
    if (op == "clipset") return ClipSet(w, r);
    if (op == "read") return Read(w, r);
    if (op == "clipoffer") return ClipOffer(w, r);
    if (op == "pullfail") return w.WriteHeader(204), void();
    HttpError(w, "404 page not found", 404);
  }

  void DiscardUnfinished() {
    std::map<std::string, std::shared_ptr<Saving>> saves;
    // Locked after `saves` is declared, so on return the lock goes first and the last references,
    // with their descriptors, are released outside it.
    std::lock_guard<std::mutex> lk(mu);
    saves.swap(open);
    for (auto& [id, s] : saves) Discard(s);
    clip_saving.clear();
  }

  void Close() {
    DiscardUnfinished();
    std::optional<User> usr;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Swapping the user out under the lock means a repeated Close, such as the destructor's
      // after an explicit one, finds none and doesn't release it twice.
      usr.swap(u);
    }
    if (usr) usr->Close();
  }
};

Saver::Saver(UserFunc user) : impl_(std::make_unique<Impl>()) {
  impl_->user_fn = std::move(user);
}

Saver::~Saver() {
  impl_->Close();
}

void Saver::SetOnClipboardFiles(std::function<base::Error(const std::vector<std::string>&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_clipboard_files = std::move(f);
}

void Saver::SetReveal(std::function<base::Error(const std::string&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->reveal = std::move(f);
}

// A read that has already passed its check carries on after the set is replaced.
void Saver::Offer(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->offered = std::set<std::string>(paths.begin(), paths.end());
}

void Saver::ServeHTTP(HttpResponse& w, const HttpRequest& r) {
  impl_->Serve(w, r);
}

void Saver::DiscardUnfinished() {
  impl_->DiscardUnfinished();
}

void Saver::Close() {
  impl_->Close();
}

}  // namespace files
