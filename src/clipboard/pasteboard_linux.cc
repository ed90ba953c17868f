// The clipboard on X11: the CLIPBOARD selection, through a hidden window of our own on a
// connection served by one thread. The change counter follows XFixes selection-owner
// notifications; text travels as UTF8_STRING, files as text/uri-list (plus
// x-special/gnome-copied-files, which file managers paste from), images in their own
// image/* format (PNG preferred when an owner offers several). While we own the
// selection, the thread answers other applications' requests for it. What another
// application holds is read only in the formats its TARGETS list offers: some owners answer
// every request with their one format (an image, say), whatever was asked for.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "clipboard/native.h"
#include "media/x11/connection_linux.h"

namespace clipboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConvertTimeout = std::chrono::seconds(2);
constexpr auto kCallTimeout = std::chrono::seconds(5);
constexpr auto kRetryOpen = std::chrono::seconds(2);

std::string FileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("-._~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The local path of a file URI ("file:///p" or "file://localhost/p"); nullopt otherwise.
std::optional<std::string> URIPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || strncasecmp(uri.data(), "file://", kScheme.size()) != 0) {
    return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && hexv(uri[i + 1]) >= 0 && hexv(uri[i + 2]) >= 0) {
      out += static_cast<char>(hexv(uri[i + 1]) * 16 + hexv(uri[i + 2]));
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// Paths from a text/uri-list or gnome-copied-files body; non-file URIs are skipped.
std::vector<std::string> ParseURIList(const std::string& body, bool gnome) {
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  while (i < body.size()) {
    size_t j = body.find('\n', i);
    if (j == std::string::npos) j = body.size();
    std::string line = body.substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (gnome && first) {
      first = false;
      if (line == "copy" || line == "cut") continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (auto p = URIPath(line)) out.push_back(*p);
  }
  return out;
}

// What we offer while we own the selection.
struct Content {
  bool files = false;
  std::string text;                // the text, or nothing for files and images
  std::vector<std::string> paths;  // the files
  std::string imageType;           // an image's media type, empty for text and files
  std::string image;               // its bytes
  Atom imageAtom = None;           // its type's atom, set by the connection thread
};

class X11Clipboard {
 public:
  static X11Clipboard& Get() {
    static X11Clipboard c;
    return c;
  }

  ~X11Clipboard() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      t = std::move(thread_);
    }
    Wake();
    if (t.joinable()) t.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  uint64_t Seq() {
    Start();
    return seq_.load();
  }

  // The selection converted to the first target that the owner provides; nullopt when that
  // is more than max bytes.
  std::optional<std::string> Read(std::vector<std::string> targets, size_t max = SIZE_MAX) {
    auto done = std::make_shared<Done<std::optional<std::string>>>();
    if (!Post([this, targets, max, done] { BeginRead(targets, max, done); })) return std::nullopt;
    auto r = done->Wait(kCallTimeout);
    return r ? *r : std::nullopt;
  }

  // The names of the formats the owner offers (its TARGETS); nullopt when there is no owner
  // or it does not answer that request.
  std::optional<std::vector<std::string>> Targets() {
    auto list = Read({"TARGETS"});
    if (!list) return std::nullopt;
    return splitLines(*list);
  }

  bool Own(Content c) {
    auto done = std::make_shared<Done<bool>>();
    if (!Post([this, c = std::move(c), done]() mutable { done->Set(DoOwn(std::move(c))); })) {
      return false;
    }
    return done->Wait(kCallTimeout).value_or(false);
  }

 private:
  template <class T>
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> v;
    void Set(T x) {
      std::lock_guard<std::mutex> lk(mu);
      if (!v) v = std::move(x);
      cv.notify_all();
    }
    std::optional<T> Wait(Clock::duration d) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, d, [&] { return v.has_value(); });
      return v;
    }
  };

  struct ReadOp {
    std::vector<Atom> targets;
    size_t next = 0;
    Atom target = None;
    bool incr = false;
    size_t max = SIZE_MAX;
    std::string data;
    Clock::time_point deadline;
    std::shared_ptr<Done<std::optional<std::string>>> done;
  };

  X11Clipboard() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  // Starts the connection thread unless it runs or failed moments ago; false when there
  // is no usable display.
  bool Start() {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_) return true;
    if (stop_ || wake_[0] < 0) return false;
    if (last_try_ && Clock::now() - *last_try_ < kRetryOpen) return false;
    last_try_ = Clock::now();
    if (thread_.joinable()) thread_.join();  // a previous run that ended
    // Error replies on it (a requestor window that vanished mid-transfer, say) are not fatal,
    // and when the server goes away the loop ends and the next use opens a new connection
    // (Start again).
    Display* d = media::x11::Open();
    if (!d) return false;
    if (!Init(d)) {
      media::x11::Close(d);
      return false;
    }
    running_ = true;
    thread_ = std::thread([this, d] { Loop(d); });
    return true;
  }

  // Prepares the connection before the thread takes it over, so that owner changes are
  // counted from the moment the first caller returns.
  bool Init(Display* d) {
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) return false;
    dpy_ = d;
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    prop_ = XInternAtom(d, "CORVANE_CLIP", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    multiple_ = XInternAtom(d, "MULTIPLE", False);
    incr_ = XInternAtom(d, "INCR", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_ = XInternAtom(d, "TEXT", False);
    plain_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    uri_list_ = XInternAtom(d, "text/uri-list", False);
    gnome_ = XInternAtom(d, "x-special/gnome-copied-files", False);
    XFixesSelectSelectionInput(d, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    fixes_notify_ = fixes_event + XFixesSelectionNotify;
    return true;
  }

  bool Post(std::function<void()> fn) {
    if (!Start()) return false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!running_) return false;
      tasks_.push_back(std::move(fn));
    }
    Wake();
    return true;
  }

  void Wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
  }

  void Loop(Display* d) {
    for (;;) {
      if (media::x11::Lost(d)) break;
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        HandleEvent(ev);
      }
      if (!read_) {
        std::function<void()> task;
        {
          std::lock_guard<std::mutex> lk(mu_);
          if (stop_) break;
          if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
          }
        }
        if (task) {
          task();
          continue;
        }
      }
      XFlush(d);
      int timeout = -1;
      if (read_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(read_->deadline - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) break;
      }
      if (read_ && Clock::now() >= read_->deadline) FinishRead(std::nullopt);
    }

    if (read_) FinishRead(std::nullopt);
    std::deque<std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lk(mu_);
      running_ = false;
      left.swap(tasks_);
    }
    // Tasks that never ran are dropped; their callers time out or see no display.
    left.clear();
    owned_.reset();
    if (win_ && !media::x11::Lost(d)) XDestroyWindow(d, win_);
    win_ = 0;
    media::x11::Close(d);
    dpy_ = nullptr;
  }

  void HandleEvent(XEvent& ev) {
    if (fixes_notify_ && ev.type == fixes_notify_) {
      auto* e = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (e->selection == clipboard_) seq_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        Serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case SelectionNotify:
        if (read_ && !read_->incr && ev.xselection.requestor == win_ &&
            ev.xselection.selection == clipboard_) {
          OnSelectionNotify(ev.xselection);
        }
        break;
      case PropertyNotify:
        if (read_ && read_->incr && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
            ev.xproperty.state == PropertyNewValue) {
          OnIncrChunk();
        }
        break;
      default:
        break;
    }
  }

  bool DoOwn(Content c) {
    if (!c.imageType.empty()) c.imageAtom = XInternAtom(dpy_, c.imageType.c_str(), False);
    owned_ = std::move(c);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    // Round trip so that the owner-change notification for our own write has been counted
    // when the caller reads the counter next.
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      HandleEvent(ev);
    }
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      owned_.reset();
      return false;
    }
    return true;
  }

  // The targets we offer for what we own.
  std::vector<Atom> OwnTargets() const {
    // An image is offered only as itself: it has no text to give.
    if (owned_ && owned_->imageAtom != None) return {targets_, timestamp_, owned_->imageAtom};
    std::vector<Atom> list = {targets_, timestamp_, utf8_, text_, plain_utf8_};
    if (owned_ && owned_->files) {
      list.push_back(uri_list_);
      list.push_back(gnome_);
    }
    return list;
  }

  // The atoms' names, one per line.
  std::string AtomNames(const std::vector<Atom>& atoms) {
    std::string out;
    for (Atom a : atoms) {
      char* name = a == None ? nullptr : XGetAtomName(dpy_, a);
      if (!name) continue;
      out += name;
      out += '\n';
      XFree(name);
    }
    return out;
  }

  // The bytes and type we give for a target, from what we own.
  std::optional<std::pair<Atom, std::string>> Convert(Atom target) {
    if (!owned_) return std::nullopt;
    const Content& c = *owned_;
    if (c.imageAtom != None) {
      if (target == c.imageAtom) return std::make_pair(target, c.image);
      return std::nullopt;
    }
    if (target == utf8_ || target == text_ || target == plain_utf8_) {
      if (!c.files) return std::make_pair(target == text_ ? utf8_ : target, c.text);
      std::string joined;
      for (size_t i = 0; i < c.paths.size(); ++i) joined += (i ? "\n" : "") + c.paths[i];
      return std::make_pair(target == text_ ? utf8_ : target, joined);
    }
    if (c.files && (target == uri_list_ || target == gnome_)) {
      std::string body = target == gnome_ ? "copy" : "";
      for (size_t i = 0; i < c.paths.size(); ++i) {
        if (target == gnome_) {
          body += "\n";
        } else if (i) {
          body += "\r\n";
        }
        body += FileURI(c.paths[i]);
      }
      return std::make_pair(target, body);
    }
    return std::nullopt;
  }

  void Serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom prop = req.property == None ? req.target : req.property;  // obsolete clients
    if (req.selection == clipboard_ && owned_ && req.target != multiple_) {
      if (req.target == targets_) {
        std::vector<Atom> list = OwnTargets();
        XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = prop;
      } else if (req.target == timestamp_) {
        long t = CurrentTime;
        XChangeProperty(dpy_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (auto conv = Convert(req.target)) {
        // Within one request (BIG-REQUESTS allows megabytes); larger data is refused, as
        // we do not hand out selections incrementally.
        long max = XExtendedMaxRequestSize(dpy_);
        if (max == 0) max = XMaxRequestSize(dpy_);
        if (static_cast<long>(conv->second.size()) < max * 4 - 1024) {
          XChangeProperty(dpy_, req.requestor, prop, conv->first, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(conv->second.data()),
                          static_cast<int>(conv->second.size()));
          reply.property = prop;
        }
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void BeginRead(const std::vector<std::string>& names, size_t max,
                 const std::shared_ptr<Done<std::optional<std::string>>>& done) {
    read_ = std::make_unique<ReadOp>();
    read_->done = done;
    read_->max = max;
    for (auto& n : names) read_->targets.push_back(XInternAtom(dpy_, n.c_str(), False));
    NextTarget();
  }

  // Asks for the next target, or answers from our own content when we own the selection.
  void NextTarget() {
    while (read_ && read_->next < read_->targets.size()) {
      Atom t = read_->targets[read_->next++];
      if (XGetSelectionOwner(dpy_, clipboard_) == win_) {
        if (t == targets_ && owned_) return FinishRead(AtomNames(OwnTargets()));
        if (auto conv = Convert(t)) {
          if (conv->second.size() > read_->max) return FinishRead(std::nullopt);
          return FinishRead(conv->second);
        }
        continue;
      }
      read_->target = t;
      read_->incr = false;
      read_->data.clear();
      read_->deadline = Clock::now() + kConvertTimeout;
      XDeleteProperty(dpy_, win_, prop_);
      XConvertSelection(dpy_, clipboard_, t, prop_, win_, CurrentTime);
      XFlush(dpy_);
      return;
    }
    if (read_) FinishRead(std::nullopt);
  }

  void OnSelectionNotify(const XSelectionEvent& e) {
    if (e.property == None || e.target != read_->target) return NextTarget();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, 0x7fffffff, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return NextTarget();
    }
    if (type == incr_) {
      // The owner sends the data in chunks, one per property we delete.
      if (data) XFree(data);
      read_->incr = true;
      read_->deadline = Clock::now() + kConvertTimeout;
      return;
    }
    if (read_->target == targets_) {
      // A list of atoms, which Xlib hands out as longs.
      std::vector<Atom> atoms;
      if (data && format == 32 && (type == XA_ATOM || type == targets_)) {
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count; ++i) atoms.push_back(static_cast<Atom>(v[i]));
      }
      if (data) XFree(data);
      if (format != 32) return NextTarget();
      return FinishRead(AtomNames(atoms));
    }
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (format != 8) return NextTarget();
    if (out.size() > read_->max) return FinishRead(std::nullopt);
    FinishRead(std::move(out));
  }

  void OnIncrChunk() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, 0x7fffffff, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return FinishRead(std::nullopt);
    }
    if (count == 0) {
      if (data) XFree(data);
      std::string out = std::move(read_->data);
      return FinishRead(std::move(out));
    }
    if (format == 8) read_->data.append(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (read_->data.size() > read_->max) {
      // The rest is not wanted; the owner's transfer times out on its side.
      XDeleteProperty(dpy_, win_, prop_);
      return FinishRead(std::nullopt);
    }
    read_->deadline = Clock::now() + kConvertTimeout;
  }

  void FinishRead(std::optional<std::string> v) {
    auto r = std::move(read_);
    if (r) r->done->Set(std::move(v));
  }

  std::mutex mu_;  // guards the fields below (the rest belongs to the connection thread)
  bool running_ = false;
  bool stop_ = false;
  std::optional<Clock::time_point> last_try_;
  std::thread thread_;
  std::deque<std::function<void()>> tasks_;

  int wake_[2] = {-1, -1};
  std::atomic<uint64_t> seq_{1};

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int fixes_notify_ = 0;
  Atom clipboard_ = None, prop_ = None, targets_ = None, timestamp_ = None, multiple_ = None,
       incr_ = None, utf8_ = None, text_ = None, plain_utf8_ = None, uri_list_ = None,
       gnome_ = None;
  std::optional<Content> owned_;
  std::unique_ptr<ReadOp> read_;
};

// Of the formats we read (in our order of preference), those the owner offers; all of them
// when the owner does not say what it offers.
std::vector<std::string> Offered(const std::optional<std::vector<std::string>>& targets,
                                 std::vector<std::string> wanted) {
  if (!targets) return wanted;
  std::erase_if(wanted, [&](const std::string& w) {
    return std::find(targets->begin(), targets->end(), w) == targets->end();
  });
  return wanted;
}

char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace
}  // namespace clipboard

using clipboard::X11Clipboard;

extern "C" {

uint64_t cr_clip_seq(void) {
  return X11Clipboard::Get().Seq();
}

char* cr_clip_read(void) {
  auto& c = X11Clipboard::Get();
  auto want = clipboard::Offered(c.Targets(), {"UTF8_STRING", "text/plain;charset=utf-8"});
  if (want.empty()) return nullptr;
  auto s = c.Read(want);
  // Bytes that are not UTF-8 are no text of ours, whatever their owner called them.
  if (!s || !base::ValidUTF8(*s)) return nullptr;
  return clipboard::Dup(*s);
}

char* cr_clip_read_files(void) {
  auto& c = X11Clipboard::Get();
  const auto targets = c.Targets();
  std::vector<std::string> paths;
  std::optional<std::string> s, g;
  if (!clipboard::Offered(targets, {"text/uri-list"}).empty()) s = c.Read({"text/uri-list"});
  if (s) {
    paths = clipboard::ParseURIList(*s, false);
  } else if (!clipboard::Offered(targets, {"x-special/gnome-copied-files"}).empty() &&
             (g = c.Read({"x-special/gnome-copied-files"}))) {
    paths = clipboard::ParseURIList(*g, true);
  }
  if (paths.empty()) return nullptr;
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) joined += (i ? "\n" : "") + paths[i];
  return clipboard::Dup(joined);
}

int cr_clip_write(const char* text) {
  clipboard::Content c;
  c.text = text ? text : "";
  return X11Clipboard::Get().Own(std::move(c)) ? 1 : 0;
}

unsigned char* cr_clip_read_image(size_t max_size, size_t* size, char** type) {
  auto& c = X11Clipboard::Get();
  // Only what the owner says it offers: asking blindly for image/png would make some
  // owners answer with whatever they hold.
  const auto targets = c.Targets();
  if (!targets) return nullptr;
  std::string chosen;
  for (const auto& t : *targets) {
    if (t == "image/png") {
      chosen = t;
      break;
    }
    if (chosen.empty() && clipboard::ImageType(t)) chosen = t;
  }
  if (chosen.empty()) return nullptr;
  auto s = c.Read({chosen}, max_size);
  if (!s || s->empty()) return nullptr;
  auto* out = static_cast<unsigned char*>(std::malloc(s->size()));
  char* t = clipboard::Dup(chosen);
  if (!out || !t) {
    std::free(out);
    std::free(t);
    return nullptr;
  }
  std::memcpy(out, s->data(), s->size());
  if (size) *size = s->size();
  if (type) {
    *type = t;
  } else {
    std::free(t);
  }
  return out;
}

int cr_clip_write_image(const char* type, const unsigned char* data, size_t size) {
  if (!type || !clipboard::ImageType(type) || !data || size == 0) return 0;
  clipboard::Content c;
  c.imageType = type;
  c.image.assign(reinterpret_cast<const char*>(data), size);
  return X11Clipboard::Get().Own(std::move(c)) ? 1 : 0;
}

int cr_clip_write_files(const char* paths) {
  clipboard::Content c;
  c.files = true;
  c.paths = clipboard::splitLines(paths ? paths : "");
  if (c.paths.empty()) return 0;
  return X11Clipboard::Get().Own(std::move(c)) ? 1 : 0;
}
}
