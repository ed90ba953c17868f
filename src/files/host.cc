/*
 * Serves the viewer's file requests: Handle decodes text with ParseMsg and passes binary messages
 * to Frame as upload data. Upload steps and cancels run on the calling thread, so they keep
 * channel order, while listings, downloads and clipboard calls go to workers and may answer in a
 * different order. An upload travels from Put through Frame to Done by way of puts, and a download
 * sits in gets so that Cancel can reach it. mu guards the maps, user and callbacks, wbusy guards
 * sending, and no method takes one while holding the other. Close cancels the context, discards
 * uploads, then waits for the workers.
 */
#include "files/host.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "files/common.h"
#include "files/workers.h"

namespace files {
namespace {

using base::Json;

const char kClipPrefix[] = "@clip/";
const char kNoClipboard[] = "clipboard sharing is off on the remote computer";

// One text message of the channel. Keys other than t and id are optional.
struct Msg {
  std::string t;
  // Chosen by the peer and echoed in the replies and data frames. Uploads and downloads are kept
  // in separate maps, so one id can name one of each at the same time.
  uint32_t id = 0;
  std::string path, dir, name;
  int64_t size = 0;
  std::vector<std::string> paths;
};

// Decodes a request; nullopt for text that is not a JSON object of the expected shape.
std::optional<Msg> ParseMsg(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Msg m;
  // A missing or null field keeps its default and counts as success; a field of the wrong type
  // rejects the whole message. A message without "t" therefore parses, but matches no branch in
  // Handle.
  auto str = [&](const char* key, std::string& out) {
    const Json* f = base::GetField(j, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  auto u32 = [&](const char* key, uint32_t& out) {
    const Json* f = base::GetField(j, key);
    if (!f || f->is_null()) return true;
    auto v = base::GetInt(j, key);
    // The range is checked before the cast, which would otherwise wrap: 4294967295 is accepted,
    // while 4294967296 would become 0 and hit another request. Floats are refused even when whole,
    // such as 7.0.
    if (!v || *v < 0 || *v > 0xFFFFFFFFll || f->is_number_float()) return false;
    out = static_cast<uint32_t>(*v);
    return true;
  };
  if (!str("t", m.t) || !u32("id", m.id) || !str("path", m.path) || !str("dir", m.dir) ||
      !str("name", m.name)) {
    return std::nullopt;
  }
  if (const Json* f = base::GetField(j, "size"); f && !f->is_null()) {
    auto v = base::GetInt(j, "size");
    if (!v || f->is_number_float()) return std::nullopt;
    m.size = *v;
  }
  if (const Json* f = base::GetField(j, "paths"); f && !f->is_null()) {
    if (!f->is_array()) return std::nullopt;
    for (const auto& p : *f) {
      if (!p.is_string()) return std::nullopt;
      m.paths.push_back(p.get<std::string>());
    }
  }
  return m;
}

Json Reply(const char* t, uint32_t id) {
  Json j;
  j["t"] = t;
  j["id"] = id;
  return j;
}

// One upload in progress, shared between puts and the method working on it. A method that has
// copied the pointer can go on using the file after another thread has removed the map entry.
struct Upload {
  bool clip = false;
  File f;
  std::string path;
  // The size announced in the put request. Frame refuses data beyond it and Done requires got to
  // equal it.
  int64_t size = 0;
  int64_t got = 0;  // touched only by the channel's message callback
};

// One row of a listing: name, whether it opens as a folder, size in bytes (0 for folders) and
// modification time in Unix seconds.
struct Entry {
  std::string n;
  bool d = false;
  int64_t s = 0;
  int64_t m = 0;
};

}  // namespace

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  UserFunc user_fn;
  Sender sender;
  base::LoggerPtr log;
  ClipBatches batches;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> closed{false};
  Workers workers;

  std::mutex mu;  // guards everything below
  std::optional<User> user;
  std::map<uint32_t, std::shared_ptr<Upload>> puts;
  struct Get {
    // Tells apart two downloads that use the same id, so that the one ending first does not remove
    // the other's entry.
    uint64_t token;
    base::CancelFunc cancel;
  };
  std::map<uint32_t, Get> gets;
  uint64_t next_token = 0;
  std::function<void(const std::string&)> on_received;
  std::function<void(const std::string&)> on_sent;
  std::function<base::Error(const std::vector<std::string>&)> on_clipboard_files;

  std::mutex wbusy;  // serialises every call on the sender

  // Looks the user up on first use and caches it; a failure is not cached, so the next request
  // tries again. user_fn runs with mu held, so it must not call the host's setters, which lock the
  // same mutex.
  base::Result<User> GetUser() {
    std::lock_guard<std::mutex> lk(mu);
    if (user) return *user;
    if (!user_fn) return base::Error::New("no user");
    auto u = user_fn();
    if (!u.ok()) return u.error();
    user = *u;
    return *u;
  }

  void SendJson(const Json& j) {
    // Once Close has cancelled the context, replies are dropped here, so the other methods need no
    // check of their own before answering.
    if (ctx.Cancelled()) return;
    std::string text = base::DumpJson(j);
    std::lock_guard<std::mutex> lk(wbusy);
    if (sender.Text) sender.Text(text);
  }

  void SendErr(uint32_t id, const base::Error& err) {
    Json j = Reply("err", id);
    j["msg"] = Friendly(err);
    SendJson(j);
  }

  // Closes and deletes a partial upload. The descriptor itself is released with the last
  // reference, so a write in progress on another thread never hits a reused descriptor.
  static void Discard(const std::shared_ptr<Upload>& up) {
    if (up) ::unlink(up->path.c_str());
  }

  void Home(uint32_t id) {
    auto u = GetUser();
    if (!u.ok()) return SendErr(id, u.error());
    Json j = Reply("home", id);
    j["home"] = u->Home;
    j["sep"] = "/";
    Json places = Json::array();
    for (const auto& p : u->Places) places.push_back(Json{{"name", p.name}, {"path", p.path}});
    j["places"] = places;
    SendJson(j);
  }

  void List(uint32_t id, const std::string& raw) {
    auto u = GetUser();
    if (!u.ok()) return SendErr(id, u.error());
    std::string path = CleanPath(raw);
    // An empty request is cleaned to "." and so is refused here along with other relative paths.
    if (path.empty() || path[0] != '/')
      return SendErr(id, base::Error::New("not an absolute path"));

    std::vector<std::string> names;
    base::Error err = u->Run([&]() -> base::Error {
      DIR* d = ::opendir(path.c_str());
      if (!d) return base::PathError("open", path, errno);
      base::Error e;
      for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so errno has to be cleared before each call to tell the two apart.
        errno = 0;
        struct dirent* de = ::readdir(d);
        if (!de) {
          if (errno != 0) e = base::PathError("readdirent", path, errno);
          break;
        }
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
      }
      ::closedir(d);
      return e;
    });
    // A read error that comes after some names were found is not reported; the viewer gets the
    // partial listing instead.
    if (err && names.empty()) return SendErr(id, err);
    // Sorting before the cut makes the kept names the first 5000 in byte order rather than
    // whatever order the folder returned. With 5001 names, one is dropped and "more" is set.
    std::sort(names.begin(), names.end());
    bool more = names.size() > kMaxEntries;
    if (more) names.resize(kMaxEntries);

    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (auto& n : names) {
      if (ctx.Cancelled()) return;
      Entry e;
      std::string full = base::JoinPath(path, n);
      e.n = std::move(n);
      struct stat st;
      // lstat describes a link itself, so a broken link still appears with its own size and time.
      // A name that can't be examined, for example because it was just deleted, stays in the list
      // with zero values.
      if (::lstat(full.c_str(), &st) == 0) {
        e.d = S_ISDIR(st.st_mode);
        if (!e.d) e.s = st.st_size;
        e.m = st.st_mtim.tv_sec;
        if (S_ISLNK(st.st_mode)) {
          struct stat target;
          // Following the link shows whether it leads to a folder; if so it is listed as one, so
          // that the viewer can open it.
          if (::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            e.d = true;
            e.s = 0;
          }
        }
      }
      entries.push_back(std::move(e));
    }
    // Folders come first, then names without regard to case. The stable sort keeps the earlier
    // byte order for names that differ only in case, so "A" stays before "a".
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.d != b.d) return a.d;
      return base::ToLower(a.n) < base::ToLower(b.n);
    });

    Json j = Reply("ls", id);
    j["path"] = path;
    std::string parent = DirName(path);
    // The root is its own parent, so "parent" is left out there and the viewer can tell that it
    // can't go higher.
    if (parent != path) j["parent"] = parent;
    if (!entries.empty()) {
      Json list = Json::array();
      for (const auto& e : entries) {
        Json x;
        x["n"] = e.n;
        base::SetIfTrue(x, "d", e.d);
        base::SetIfNonZero(x, "s", e.s);
        base::SetIfNonZero(x, "m", e.m);
        list.push_back(std::move(x));
      }
      j["entries"] = std::move(list);
    }
    base::SetIfTrue(j, "more", more);
    SendJson(j);
  }

  void Download(uint32_t id, const std::string& raw) {
    auto u = GetUser();
    if (!u.ok()) return SendErr(id, u.error());
    std::string path = CleanPath(raw);
    std::optional<File> f;
    base::Error err = u->Run([&]() -> base::Error {
      // Non-blocking, so that a FIFO without a writer cannot hold the download (and Close,
      // which waits for it) forever.
      auto r = File::OpenRead(path, true);
      if (!r.ok()) return r.error();
      f.emplace(std::move(*r));
      return {};
    });
    if (err) return SendErr(id, err);
    struct stat st;
    if (::fstat(f->fd(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return SendErr(id, base::Error::New("only files can be downloaded, not folders"));
    }

    // A child of the host's context: Cancel ends this one download, while Close ends them all
    // through the parent.
    auto [dctx, dcancel] = base::WithCancel(ctx);
    uint64_t token;
    {
      std::lock_guard<std::mutex> lk(mu);
      token = ++next_token;
      gets[id] = Get{token, dcancel};
    }
    // Removes the registration on every way out below. If id 7 is requested twice, with tokens 1
    // and 2, the first download finds token 2 in the map when it ends and leaves that entry in
    // place.
    struct Unregister {
      Impl* self;
      uint32_t id;
      uint64_t token;
      base::CancelFunc cancel;
      ~Unregister() {
        {
          std::lock_guard<std::mutex> lk(self->mu);
          auto it = self->gets.find(id);
          if (it != self->gets.end() && it->second.token == token) self->gets.erase(it);
        }
        cancel();
      }
    } unregister{this, id, token, dcancel};

    Json meta = Reply("meta", id);
    meta["name"] = BaseName(path);
    base::SetIfNonZero(meta, "size", static_cast<int64_t>(st.st_size));
    if (dctx.Cancelled()) return;
    SendJson(meta);

    // One buffer for the whole download; its first four bytes carry the request id.
    std::string buf(4 + kFrameData, '\0');
    // The id goes out with its highest byte first, the order Frame reads: 258 becomes 0, 0, 1, 2.
    // It is written once, since reads fill only the bytes after it.
    buf[0] = static_cast<char>(id >> 24);
    buf[1] = static_cast<char>(id >> 16);
    buf[2] = static_cast<char>(id >> 8);
    buf[3] = static_cast<char>(id);
    std::span<char> payload(buf.data() + 4, kFrameData);
    while (!dctx.Cancelled()) {
      auto n = f->Read(payload);
      if (!n.ok() && base::ErrnoOf(n.error()) == EAGAIN) {
        // No data yet, as with a FIFO whose writer is idle. The wait is limited to 200 ms so that
        // the loop soon looks at the cancellation again.
        struct pollfd p = {f->fd(), POLLIN, 0};
        ::poll(&p, 1, 200);
        continue;
      }
      if (!n.ok()) {
        if (!dctx.Cancelled()) SendErr(id, n.error());
        return;
      }
      // The end of the file ends the transfer, not the size sent in "meta", so a file that grows
      // or shrinks meanwhile is sent as it is read.
      if (*n == 0) {
        if (dctx.Cancelled()) return;
        SendJson(Reply("end", id));
        log->Info("file sent",
                  {{"name", BaseName(path)}, {"bytes", static_cast<long long>(st.st_size)}});
        std::function<void(const std::string&)> sent;
        {
          // The callback is copied under the lock and called outside it, so it may use the host's
          // setters without deadlock. It runs on a worker, and must not call Close, which waits
          // for the workers.
          std::lock_guard<std::mutex> lk(mu);
          sent = on_sent;
        }
        if (sent) sent(path);
        return;
      }
      base::Error serr;
      {
        std::lock_guard<std::mutex> lk(wbusy);
        // Getting the lock may have taken long while another frame waited for the channel to
        // drain, so cancellation is checked again before sending.
        if (dctx.Cancelled()) return;
        serr = sender.Binary ? sender.Binary(std::string_view(buf.data(), 4 + *n))
                             : base::Error::New("no sender");
      }
      if (serr) return;
    }
  }

  // Runs on the message thread, so the upload is registered before the frames that follow it are
  // handled.
  void Put(const Msg& m) {
    auto u = GetUser();
    if (!u.ok()) return SendErr(m.id, u.error());
    auto name = CleanName(m.name);
    if (!name.ok()) return SendErr(m.id, name.error());
    bool clip = false;
    std::string folder;
    if (m.dir.rfind(kClipPrefix, 0) == 0) {
      // sizeof counts the closing NUL, so 6 characters are skipped: "@clip/a1" gives batch "a1".
      auto dir = batches.Dir(*u, std::string_view(m.dir).substr(sizeof(kClipPrefix) - 1));
      if (!dir.ok()) return SendErr(m.id, dir.error());
      folder = *dir;
      clip = true;
    } else {
      folder = CleanPath(m.dir);
      // CleanPath doesn't return an empty string, so the first character exists. A relative or
      // empty folder is replaced by Downloads, not joined to it.
      if (folder[0] != '/') folder = u->Downloads;
    }
    auto up = std::make_shared<Upload>();
    base::Error err = u->Run([&]() -> base::Error {
      auto f = CreateUnique(folder, *name);
      if (!f.ok()) return f.error();
      up->f = std::move(*f);
      return {};
    });
    if (err) return SendErr(m.id, err);
    up->clip = clip;
    // The path really created, which may be "a (2).txt" when "a.txt" was taken; "ready" reports it
    // to the viewer.
    up->path = up->f.path();
    up->size = m.size;
    std::shared_ptr<Upload> old;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto& slot = puts[m.id];
      // For a new id the slot is empty and nothing is discarded. A reused id replaces the earlier
      // unfinished upload and deletes its file.
      old = std::move(slot);
      slot = up;
      Discard(old);
    }
    Json j = Reply("ready", m.id);
    j["path"] = up->path;
    SendJson(j);
  }

  void Frame(std::string_view data) {
    if (data.size() < 4) return;
    // Going through unsigned char avoids sign extension: a byte of 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the other bytes of the id.
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    uint32_t id = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data.remove_prefix(4);
    std::shared_ptr<Upload> up;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = puts.find(id);
      // Frames already on their way when an upload failed or was cancelled end here, so the viewer
      // gets one error rather than one for each frame.
      if (it == puts.end()) return;
      up = it->second;
    }
    base::Error err;
    // Checked before writing, so the file can't outgrow the announced size: with 8 of 10 bytes
    // received, 2 more are accepted and 3 end the upload.
    if (up->got + static_cast<int64_t>(data.size()) > up->size) {
      err = base::Error::New("received more data than announced");
    } else if (base::Error w = up->f.Write(data)) {
      err = w;
    } else {
      up->got += static_cast<int64_t>(data.size());
      return;
    }
    Forget(id, up);
    SendErr(id, err);
  }

  // Removes the upload registered under id when it is still `up`, and deletes its file.
  void Forget(uint32_t id, const std::shared_ptr<Upload>& up) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = puts.find(id);
    if (it != puts.end() && it->second == up) puts.erase(it);
    Discard(up);
  }

  void Done(uint32_t id) {
    std::shared_ptr<Upload> up;
    std::function<void(const std::string&)> received;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = puts.find(id);
      if (it == puts.end()) return;
      // Taking the upload out of the map first keeps a Close on another thread from deleting a
      // file that is being completed.
      up = std::move(it->second);
      puts.erase(it);
      received = on_received;
    }
    // Closing comes before the success reply because some write errors show up only at close.
    base::Error err = up->f.Close();
    if (!err && up->got != up->size) {
      err = base::Error::New("transfer incomplete (" + std::to_string(up->got) + " of " +
                             std::to_string(up->size) + " bytes)");
    }
    if (err) {
      Discard(up);
      return SendErr(id, err);
    }
    Json j = Reply("saved", id);
    j["path"] = up->path;
    SendJson(j);
    log->Info("file received", {{"path", up->path}, {"bytes", static_cast<long long>(up->got)}});
    if (up->clip) {
      // Add finishes before this message returns, so a "clipset" sent in answer to "saved" finds
      // the file recorded.
      batches.Add(up->path);
    } else if (received) {
      received(up->path);
    }
  }

  void Cancel(uint32_t id) {
    base::CancelFunc c;
    std::shared_ptr<Upload> up;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The entry stays in gets; the download removes it itself when it ends. No reply is sent for
      // either kind of transfer.
      if (auto it = gets.find(id); it != gets.end()) c = it->second.cancel;
      if (auto it = puts.find(id); it != puts.end()) {
        up = std::move(it->second);
        puts.erase(it);
        Discard(up);
      }
    }
    if (c) c();
  }

  void ClipSet(uint32_t id, const std::vector<std::string>& paths) {
    if (base::Error e = batches.Check(paths)) return SendErr(id, e);
    std::function<base::Error(const std::vector<std::string>&)> place;
    {
      std::lock_guard<std::mutex> lk(mu);
      place = on_clipboard_files;
    }
    base::Error e = place ? place(paths) : base::Error::New(kNoClipboard);
    if (e) return SendErr(id, e);
    SendJson(Reply("clipset", id));
  }

  void Handle(std::string_view data, bool binary) {
    if (closed.load()) return;
    if (binary) return Frame(data);
    auto m = ParseMsg(data);
    if (!m) return;
    // Each queued task holds a reference, so the state outlives the Host object for as long as
    // work is pending.
    auto self = shared_from_this();
    if (m->t == "home") {
      workers.Go([self, id = m->id] { self->Home(id); });
    } else if (m->t == "ls") {
      workers.Go([self, id = m->id, p = m->path] { self->List(id, p); });
    } else if (m->t == "get") {
      workers.Go([self, id = m->id, p = m->path] { self->Download(id, p); });
    } else if (m->t == "put") {
      Put(*m);
    } else if (m->t == "done") {
      Done(m->id);
    } else if (m->t == "cancel") {
      Cancel(m->id);
    } else if (m->t == "clipset") {
      workers.Go([self, id = m->id, p = m->paths] { self->ClipSet(id, p); });
    } else if (m->t == "clipoffer") {
      workers.Go([self, id = m->id] { self->SendErr(id, base::Error::New(kNoClipboard)); });
    }
    // "pushed", "err" and unknown types need no answer.
  }

  // The order matters: cancelling first lets downloads stop, the wait happens without mu because
  // ending workers need it, and the user is closed last because they may still be using it.
  void Close() {
    if (closed.exchange(true)) return;
    cancel();
    std::map<uint32_t, std::shared_ptr<Upload>> ups;
    std::optional<User> u;
    {
      std::lock_guard<std::mutex> lk(mu);
      ups.swap(puts);
      for (auto& [id, up] : ups) Discard(up);
      u.swap(user);
    }
    workers.Wait();
    if (u) u->Close();
  }
};

Host::~Host() {
  impl_->Close();
}

void Host::Message(std::string_view data, bool binary) {
  impl_->Handle(data, binary);
}

void Host::Close() {
  impl_->Close();
}

void Host::SetOnReceived(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_received = std::move(f);
}

void Host::SetOnSent(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_sent = std::move(f);
}

void Host::SetOnClipboardFiles(std::function<base::Error(const std::vector<std::string>&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_clipboard_files = std::move(f);
}

std::shared_ptr<Host> NewHost(UserFunc user, Sender sender, base::LoggerPtr log) {
  // Must be owned by a shared_ptr from the start, or shared_from_this in Handle would throw.
  auto impl = std::make_shared<Host::Impl>();
  impl->user_fn = std::move(user);
  impl->sender = std::move(sender);
  impl->log = base::OrDefault(std::move(log));
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(base::Context::Background());
  return std::shared_ptr<Host>(new Host(std::move(impl)));
}

}  // namespace files
