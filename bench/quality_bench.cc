// Picture quality at the viewer: what the viewer page shows, compared pixel by pixel with the
// exact picture it shows, on a shaped link, the host set beside Chromium sending the same
// picture from a canvas. Two network namespaces joined by a veth pair whose host end is
// shaped (a token bucket, as in bitrate_bench). The picture is a page of 1920 x 1080 drawn
// here: coloured lines of code-like text on white, a spreadsheet grid with small figures, and
// a photo-like region; a mark along its top (12 blocks of 32 x 32) tells its scroll offset, so
// every picture taken at the viewer is compared with the page at the offset it shows.
//   host             host::Serve in the host namespace streams a private Xvfb on which the
//                    page is drawn (XPutImage); headless Chromium in the other namespace is
//                    the viewer (bench_viewer.js, mode "hold");
//   chromium-detail  a Chromium in the host namespace sends the page from a canvas redrawn
//                    30 times a second (bench_sender.js, contentHint "detail") to a Chromium
//                    in the other namespace (bench_viewer.js, mode "hold-receive").
// Each run: connect, pictures 0.5 and 2 s after the first presented frame (the first picture
// after connecting, the page still); the page scrolls 4 px a frame at 30 frames a second for
// 4 s, pictures 1.5, 2.5 and 3.5 s into that (motion); it stops, pictures 0.25, 0.5, 1 and
// 2 s after the last change. The viewer page draws the video as shown to a canvas of the
// page's size. Figures: PSNR of Y and of Cb, Cr together (BT.601), SSIM of Y (8 x 8 windows),
// the frames presented a second under motion, and for the host the CPU this process used
// while the refined screen stayed still (2.5 to 5 s after the last change).
//
//   quality_bench [--rates 1000,2000,5000,20000] [--side host|chromium-detail|all]
//
// Needs root (ip netns, tc). The namespaces are removed on every way out. BENCH_DISPLAY
// picks Xvfb's display (default :65); BENCH_KEEP_GRABS=1 keeps the pictures taken.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include "bench_util.h"
#include "media/source.h"
#include "rtc/rtc.h"
#include "text_screen.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kHostNS = "corvane-qbench-h";
constexpr const char* kViewerNS = "corvane-qbench-v";
constexpr const char* kHostDev = "cvqbench-h";
constexpr const char* kViewerDev = "cvqbench-v";
constexpr const char* kHostAddr = "10.231.78.1";
constexpr const char* kViewerAddr = "10.231.78.2";
constexpr int kW = 1920, kH = 1080;
constexpr int kScrollPx = 4;        // per frame while moving
constexpr int kMotionFrames = 120;  // 4 s at 30 frames a second
constexpr int kPageH = kH + kScrollPx * kMotionFrames;
constexpr int kMarkBlocks = 12, kMarkSize = 32;
// The cursor, drawn into the host's picture, sits in this corner; the corner is not compared.
constexpr int kCornerX = kW - 64, kCornerY = kH - 64;

// ---------------------------------------------------------------------------------------
// The link

bool Sh(const std::string& cmd, bool quiet = false) {
  std::string c = cmd + (quiet ? " >/dev/null 2>&1" : "");
  int rc = std::system(c.c_str());
  if (rc != 0 && !quiet) std::fprintf(stderr, "quality_bench: failed: %s\n", cmd.c_str());
  return rc == 0;
}

void RemoveNamespaces() {
  for (const char* ns : {kHostNS, kViewerNS}) {
    Sh(std::string("ip netns del ") + ns, true);
    Sh(std::string("rm -rf /etc/netns/") + ns, true);
  }
}

void OnSignal(int sig) {
  RemoveNamespaces();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool SetUpNetwork() {
  RemoveNamespaces();
  std::string h = kHostNS, v = kViewerNS, hd = kHostDev, vd = kViewerDev;
  bool ok = Sh("ip netns add " + h) && Sh("ip netns add " + v) &&
            Sh("ip link add " + hd + " type veth peer name " + vd) &&
            Sh("ip link set " + hd + " netns " + h) && Sh("ip link set " + vd + " netns " + v) &&
            Sh("ip -n " + h + " addr add " + kHostAddr + "/30 dev " + hd) &&
            Sh("ip -n " + v + " addr add " + kViewerAddr + "/30 dev " + vd) &&
            Sh("ip -n " + h + " link set " + hd + " up") &&
            Sh("ip -n " + v + " link set " + vd + " up") && Sh("ip -n " + h + " link set lo up") &&
            Sh("ip -n " + v + " link set lo up") &&
            Sh("ip -n " + v + " route add default via " + kHostAddr) &&
            Sh("ip -n " + h + " route add default via " + kViewerAddr);
  for (const char* ns : {kHostNS, kViewerNS})
    ok = ok && Sh(std::string("mkdir -p /etc/netns/") + ns + " && echo 'nameserver 127.0.0.1' > " +
                  "/etc/netns/" + ns + "/resolv.conf");
  return ok;
}

bool ShapeLink(int kbit) {
  std::string dev = std::string(" dev ") + kHostDev;
  Sh(std::string("tc -n ") + kHostNS + " qdisc del" + dev + " root", true);
  return Sh(std::string("tc -n ") + kHostNS + " qdisc add" + dev + " root tbf rate " +
            std::to_string(kbit) + "kbit burst 10kb latency 200ms");
}

bool EnterNamespace(const char* name) {
  std::string path = std::string("/run/netns/") + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------------
// The page and its comparison

// The whole page, kW x kPageH, as little-endian BGRX rows.
std::vector<uint8_t> MakePage() {
  std::vector<uint8_t> page(size_t(kW) * kPageH * 4, 255);
  const int codeW = kW * 62 / 100;
  media_test::TextScreen code(codeW, kPageH);
  code.Text(5, 85);
  std::vector<uint8_t> c = code.Bgrx();
  for (int y = 0; y < kPageH; y++)
    std::memcpy(&page[size_t(y) * kW * 4], &c[size_t(y) * codeW * 4], size_t(codeW) * 4);
  auto put = [&](int x, int y, uint32_t rgb) {
    uint8_t* p = &page[(size_t(y) * kW + x) * 4];
    p[0] = uint8_t(rgb);
    p[1] = uint8_t(rgb >> 8);
    p[2] = uint8_t(rgb >> 16);
  };
  // The grid: 1 px grey lines every 24 rows and 120 columns, figures in cells.
  const int gx = codeW + 16, gw = kW - gx - 16, gh = kPageH * 55 / 100;
  media_test::TextScreen figures(gw, gh);
  figures.Text(11, 70);
  std::vector<uint8_t> f = figures.Bgrx();
  for (int y = 0; y < gh; y++) {
    for (int x = 0; x < gw; x++) {
      bool line = y % 24 == 0 || x % 120 == 0;
      bool inCell = (x % 120) > 6 && (x % 120) < 76;
      const uint8_t* s = &f[(size_t(y) * gw + x) * 4];
      uint32_t rgb = line     ? 0xb0b0b0
                     : inCell ? (uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0])
                              : 0xffffff;
      put(gx + x, y, rgb);
    }
  }
  // The photo: smooth colour fields with fine grain.
  std::mt19937 rng(3);
  for (int y = gh + 16; y < kPageH; y++) {
    for (int x = gx; x < kW - 16; x++) {
      double u = double(x - gx) / gw, v = double(y) / kPageH;
      int grain = int(rng() % 9) - 4;
      int r = int(128 + 90 * std::sin(6.1 * u + 2.3 * v)) + grain;
      int g = int(120 + 80 * std::sin(4.3 * v + 1.7 * u * u + 1)) + grain;
      int b = int(110 + 70 * std::cos(5.2 * u * v + 3.1 * v)) + grain;
      put(x, y,
          uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8 |
              uint32_t(std::clamp(b, 0, 255)));
    }
  }
  return page;
}

// The picture at scroll offset o, with its marks, as BGRX: the offset along the top and
// again along the bottom (a picture captured while it was being drawn has two different
// ones: it is torn, and is not compared).
std::vector<uint8_t> Frame(const std::vector<uint8_t>& page, int o) {
  std::vector<uint8_t> f(page.begin() + ptrdiff_t(o) * kW * 4,
                         page.begin() + ptrdiff_t(o + kH) * kW * 4);
  for (int b = 0; b < kMarkBlocks; b++) {
    uint8_t v = ((o >> b) & 1) ? 255 : 0;
    for (int y = 0; y < kMarkSize; y++) {
      for (int x = b * kMarkSize; x < (b + 1) * kMarkSize; x++) {
        uint8_t* p = &f[(size_t(kH - kMarkSize + y) * kW + x) * 4];
        p[0] = p[1] = p[2] = v;
      }
    }
    for (int y = 0; y < kMarkSize; y++) {
      for (int x = b * kMarkSize; x < (b + 1) * kMarkSize; x++) {
        uint8_t* p = &f[(size_t(y) * kW + x) * 4];
        p[0] = p[1] = p[2] = v;
      }
    }
  }
  return f;
}

// The page as RGBA rows, for the Chromium sender's canvas.
bool WriteRGBA(const std::vector<uint8_t>& bgrx, const std::string& path) {
  std::vector<uint8_t> rgba(bgrx.size());
  for (size_t i = 0; i < bgrx.size(); i += 4) {
    rgba[i] = bgrx[i + 2];
    rgba[i + 1] = bgrx[i + 1];
    rgba[i + 2] = bgrx[i];
    rgba[i + 3] = 255;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
  return bool(out);
}

struct Quality {
  double psnrY = 0, psnrC = 0, ssim = 0;
  int offset = -1;  // the offset the marks read; -1: unreadable, or two different (torn)
};

// BT.601 (full range) of a BGRX or RGBA pixel; rgba says which.
void YCbCr(const uint8_t* p, bool rgba, double* y, double* cb, double* cr) {
  double r = rgba ? p[0] : p[2], g = p[1], b = rgba ? p[2] : p[0];
  *y = 0.299 * r + 0.587 * g + 0.114 * b;
  *cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
  *cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
}

// Compares a picture taken at the viewer (RGBA) with the page at the offset its mark reads.
Quality Compare(const std::vector<uint8_t>& page, const std::vector<uint8_t>& shot) {
  Quality q;
  if (shot.size() != size_t(kW) * kH * 4) return q;
  auto mark = [&](int top) {
    int o = 0;
    for (int b = 0; b < kMarkBlocks; b++) {
      double sum = 0;
      for (int y = top + 8; y < top + kMarkSize - 8; y++) {
        for (int x = b * kMarkSize + 8; x < (b + 1) * kMarkSize - 8; x++) {
          double Y, cb, cr;
          YCbCr(&shot[(size_t(y) * kW + x) * 4], true, &Y, &cb, &cr);
          sum += Y;
        }
      }
      if (sum / 256 > 128) o |= 1 << b;
    }
    return o;
  };
  int o = mark(0);
  if (o > kPageH - kH || mark(kH - kMarkSize) != o) return q;
  q.offset = o;
  std::vector<uint8_t> want = Frame(page, o);
  std::vector<double> ya(size_t(kW) * kH), yb(size_t(kW) * kH);
  double seY = 0, seC = 0;
  size_t n = 0;
  for (int y = 0; y < kH; y++) {
    for (int x = 0; x < kW; x++) {
      size_t i = size_t(y) * kW + x;
      double y1, b1, r1, y2, b2, r2;
      YCbCr(&want[i * 4], false, &y1, &b1, &r1);
      YCbCr(&shot[i * 4], true, &y2, &b2, &r2);
      ya[i] = y1;
      yb[i] = y2;
      if (x >= kCornerX && y >= kCornerY) continue;
      seY += (y1 - y2) * (y1 - y2);
      seC += (b1 - b2) * (b1 - b2) + (r1 - r2) * (r1 - r2);
      n++;
    }
  }
  auto psnr = [](double mse) { return mse <= 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse); };
  q.psnrY = psnr(seY / double(n));
  q.psnrC = psnr(seC / double(2 * n));
  const double c1 = 6.5025, c2 = 58.5225;
  double ssim = 0;
  int windows = 0;
  for (int wy = 0; wy + 8 <= kH; wy += 8) {
    for (int wx = 0; wx + 8 <= kW; wx += 8) {
      if (wx >= kCornerX && wy >= kCornerY) continue;
      double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
      for (int y = wy; y < wy + 8; y++) {
        for (int x = wx; x < wx + 8; x++) {
          ma += ya[size_t(y) * kW + x];
          mb += yb[size_t(y) * kW + x];
        }
      }
      ma /= 64;
      mb /= 64;
      for (int y = wy; y < wy + 8; y++) {
        for (int x = wx; x < wx + 8; x++) {
          double a = ya[size_t(y) * kW + x] - ma, b = yb[size_t(y) * kW + x] - mb;
          va += a * a;
          vb += b * b;
          cov += a * b;
        }
      }
      va /= 63;
      vb /= 63;
      cov /= 63;
      ssim += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      windows++;
    }
  }
  q.ssim = ssim / windows;
  return q;
}

// What the picture at offset 0 comes to through 4:2:0 alone, without coding: the host's
// conversion (libyuv, BT.601 limited range, chroma averaged over 2 x 2) and back. The
// figures at the viewer cannot be better than this for a 4:2:0 stream.
Quality Ceiling420(const std::vector<uint8_t>& page) {
  std::vector<uint8_t> f = Frame(page, 0), back(f.size());
  std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size());
  libyuv::ARGBToI420(f.data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH);
  libyuv::I420ToABGR(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, back.data(), kW * 4, kW,
                     kH);  // ABGR in libyuv's words is R, G, B, A in memory
  return Compare(page, back);
}

// ---------------------------------------------------------------------------------------
// Runs

// The page's clock (performance.timeOrigin + now, in ms) to ours.
double FromWall(double wallMs) {
  static const double offset =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      bench::Now();
  return wallMs / 1000 - offset;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Shot {
  std::string tag;
  double t = 0;  // on our clock
  double presented = 0;
  Quality q;
};

struct RunData {
  std::string error;
  std::vector<Shot> shots;
  double lastChange = 0;  // when the page stopped scrolling
  double motionFps = -1;
  double stillCpu = -1;  // share of a core
  int width = 0, height = 0;
};

// Draws frames on the X display (the host's screen).
class Painter {
 public:
  bool Open() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, kW - 8, kH - 8);
    return true;
  }
  ~Painter() { Close(); }
  void Close() {
    if (!d_) return;
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
    d_ = nullptr;
  }
  void Show(std::vector<uint8_t> bgrx) {
    XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bgrx.data()), kW, kH, 32, kW * 4);
    if (!img) return;
    XPutImage(d_, root_, gc_, img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(d_, False);
  }

 private:
  ::Display* d_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
};

bool StartPage(bench::Viewer& v, const std::map<std::string, std::string>& env, const char* ns,
               const std::string& script, std::string* why) {
  if (!v.Start(env, {"/usr/sbin/ip", "netns", "exec", ns}, script)) {
    *why = "could not start " + script;
    return false;
  }
  auto ready = v.Next(60s);
  if (ready.value("type", "") != "ready") {
    *why = script + " did not start: " + ready.dump();
    return false;
  }
  return true;
}

// The part of a run that is the same for both sides, once the viewer page has its first
// frame: the pictures, the scrolling (show(offset) puts the page at an offset) and the CPU.
// next() reads the viewer's next line (signals are dealt with by the caller).
bool Measure(const std::vector<uint8_t>& page, bench::Viewer& viewer,
             const std::function<base::Json()>& next, const std::function<void(int)>& show,
             bool cpu, RunData* d) {
  auto grab = [&](std::vector<std::string> tags, std::vector<int> after) {
    viewer.SendJson(base::Json{
        {"type", "grab"}, {"tags", tags}, {"after", after}, {"width", kW}, {"height", kH}});
  };
  size_t wanted = 0;
  auto collect = [&](size_t n) {
    wanted += n;
    while (d->shots.size() < wanted) {
      base::Json j = next();
      if (j.is_null()) {
        d->error = "the viewer page went silent";
        return false;
      }
      std::string type = j.value("type", "");
      if (type == "error") {
        d->error = "viewer page: " + j.value("message", "");
        return false;
      }
      if (type != "grabbed") continue;
      Shot s;
      s.tag = j.value("tag", "");
      s.t = FromWall(bench::Num(j, "wall"));
      s.presented = bench::Num(j, "presented");
      std::ifstream in(j.value("path", ""), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      s.q = Compare(page, bytes);
      if (!std::getenv("BENCH_KEEP_GRABS")) std::remove(j.value("path", "").c_str());
      d->shots.push_back(s);
    }
    return true;
  };
  grab({"connect_0.5", "connect_2"}, {500, 2000});
  if (!collect(2)) return false;
  // Scrolling, with pictures taken along the way.
  grab({"motion_1", "motion_2", "motion_3", "still_0.25", "still_0.5", "still_1", "still_2"},
       {1500, 2500, 3500, 4000 + 250, 4000 + 500, 4000 + 1000, 4000 + 2000});
  const double start = bench::Now();
  for (int i = 1; i <= kMotionFrames; i++) {
    double due = start + i / 30.0;
    double wait = due - bench::Now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    show(i * kScrollPx);
  }
  d->lastChange = bench::Now();
  if (!collect(7)) return false;
  // The CPU of a still, refined screen: from 2.5 to 5 s after the last change.
  if (cpu) {
    double at = d->lastChange + 2.5;
    if (bench::Now() < at)
      std::this_thread::sleep_for(std::chrono::duration<double>(at - bench::Now()));
    double c0 = CpuSeconds(), t0 = bench::Now();
    std::this_thread::sleep_for(2500ms);
    d->stillCpu = (CpuSeconds() - c0) / (bench::Now() - t0);
  }
  const Shot* m1 = nullptr;
  const Shot* m3 = nullptr;
  for (auto& s : d->shots) {
    if (s.tag == "motion_1") m1 = &s;
    if (s.tag == "motion_3") m3 = &s;
  }
  if (m1 && m3 && m3->t > m1->t) d->motionFps = (m3->presented - m1->presented) / (m3->t - m1->t);
  return true;
}

bool RunHost(const std::vector<uint8_t>& page, Painter& screen, RunData* d) {
  screen.Show(Frame(page, 0));
  const std::string password = "correct horse battery";
  host::Config cfg = bench::BaseConfig(password, 1000);
  cfg.LocalAddresses = {kHostAddr};
  cfg.NewSource = [](int bitrate) -> base::Result<media::SourcePtr> {
    media::Options o;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  bench::Viewer viewer;
  std::string why;
  if (!StartPage(viewer,
                 {{"BENCH_MODE", "hold"},
                  {"BENCH_SESSION", "bench-session"},
                  {"BENCH_PASSWORD", password}},
                 kViewerNS, "bench_viewer.js", &why)) {
    d->error = why;
    return false;
  }
  auto sig = std::make_shared<bench::PipeSignaling>(viewer, "bench-session", 1);
  bench::Session session(sig, cfg);
  // The viewer's lines: signals go to the host, the rest to the caller.
  auto next = [&]() -> base::Json {
    for (;;) {
      base::Json j = viewer.Next(60s);
      if (j.is_null() || j.value("type", "") != "signal") return j;
      sig->Signals().TryPush(j["payload"].dump());
    }
  };
  viewer.SendJson(base::Json{{"type", "run"}, {"run", 1}});
  base::Json first = next();
  if (first.value("type", "") != "result") {
    d->error = "no first frame: " + first.dump();
    return false;
  }
  d->width = int(bench::Num(first, "width"));
  d->height = int(bench::Num(first, "height"));
  return Measure(
      page, viewer, next, [&](int o) { screen.Show(Frame(page, o)); }, true, d);
}

bool RunChromium(const std::string& content, const std::vector<uint8_t>& page, RunData* d) {
  bench::Viewer rx, tx;
  std::string why;
  if (!StartPage(rx, {{"BENCH_MODE", "hold-receive"}}, kViewerNS, "bench_viewer.js", &why) ||
      !StartPage(tx, {}, kHostNS, "bench_sender.js", &why)) {
    d->error = why;
    return false;
  }
  std::atomic<bool> stop{false};
  std::string txError;
  std::thread fromTx([&] {
    while (!stop) {
      auto line = tx.Lines().Pop(base::Context::Background(), base::After(100ms));
      if (!line) {
        if (tx.Lines().Closed()) break;
        continue;
      }
      auto j = base::Json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::string type = j.value("type", "");
      if (type == "signal") rx.SendJson(j);
      if (type == "error") {
        txError = j.value("message", "");
        rx.Lines().TryPush(base::Json{{"type", "error"}, {"message", "the sender failed"}}.dump());
      }
    }
  });
  auto next = [&]() -> base::Json {
    for (;;) {
      base::Json j = rx.Next(60s);
      std::string type = j.is_null() ? "" : j.value("type", "");
      if (type == "signal") {
        tx.SendJson(j);
      } else if (type == "listening") {
        tx.SendJson(base::Json{{"type", "run"},
                               {"run", 1},
                               {"hint", "detail"},
                               {"width", kW},
                               {"height", kH},
                               {"content", content}});
      } else {
        return j;
      }
    }
  };
  rx.SendJson(base::Json{{"type", "run"}, {"run", 1}, {"seconds", 0}});
  base::Json first = next();
  bool ok = first.value("type", "") == "result";
  if (!ok) d->error = "no first frame: " + first.dump();
  if (ok) {
    d->width = int(bench::Num(first, "width"));
    d->height = int(bench::Num(first, "height"));
    ok = Measure(
        page, rx, next,
        [&](int o) {
          tx.SendJson(base::Json{{"type", "show"}, {"offset", o}});
        },
        false, d);
  }
  tx.SendJson(base::Json{{"type", "stop"}});
  stop = true;
  fromTx.join();
  if (!txError.empty()) {
    d->error = "sending page: " + txError;
    return false;
  }
  return ok;
}

std::string Num(double v, int digits) {
  if (v < 0 || std::isnan(v)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quality_bench [--rates KBIT,KBIT,...] [--side host|chromium-detail|all]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> rates = {1000, 2000, 5000, 20000};
  std::string sideArg = "all";
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--rates") && i + 1 < argc) {
      rates.clear();
      std::stringstream s(argv[++i]);
      for (std::string r; std::getline(s, r, ',');) rates.push_back(std::atoi(r.c_str()));
    } else if (!std::strcmp(argv[i], "--side") && i + 1 < argc) {
      sideArg = argv[++i];
    } else {
      return Usage();
    }
  }
  std::vector<std::string> sides;
  for (std::string s : {"host", "chromium-detail"})
    if (sideArg == "all" || sideArg == s) sides.push_back(s);
  if (sides.empty() || rates.empty()) return Usage();
  if (!bench::ViewerAvailable()) return 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "quality_bench: needs root for ip netns and tc\n");
    return 1;
  }
  std::atexit(RemoveNamespaces);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGABRT, OnSignal);
  signal(SIGSEGV, OnSignal);
  if (!SetUpNetwork()) return 1;
  if (!EnterNamespace(kHostNS)) {
    std::fprintf(stderr, "quality_bench: cannot enter %s\n", kHostNS);
    return 1;
  }
  const std::vector<uint8_t> page = MakePage();
  const std::string content = "/tmp/corvane-qbench-" + std::to_string(getpid()) + ".rgba";
  if (!WriteRGBA(page, content)) return 1;
  bench::PrivateX x;
  std::string why;
  if (!x.Start(kW, kH, &why)) {
    std::fprintf(stderr, "quality_bench: %s\n", why.c_str());
    return 1;
  }
  Painter screen;
  if (!screen.Open()) return 1;
  rtc::Prepare();
  std::printf(
      "quality_bench: %dx%d page of coloured text, a grid and a photo; scrolls %d px a frame "
      "for %d frames, then still; %s %s -> %s %s, shaper \"tbf rate <cap> burst 10kb latency "
      "200ms\" on %s; %u cores\n\n",
      kW, kH, kScrollPx, kMotionFrames, kHostNS, kHostAddr, kViewerNS, kViewerAddr, kHostDev,
      std::thread::hardware_concurrency());
  Quality ceiling = Ceiling420(page);
  std::printf("4:2:0 without coding: psnr_y %.2f psnr_c %.2f ssim %.4f\n\n", ceiling.psnrY,
              ceiling.psnrC, ceiling.ssim);
  std::fflush(stdout);

  struct Outcome {
    int kbit;
    std::string side;
    bool ok;
    RunData d;
  };
  std::vector<Outcome> outs;
  for (int kbit : rates) {
    for (auto& side : sides) {
      if (!ShapeLink(kbit)) return 1;
      std::this_thread::sleep_for(1s);
      Outcome o{kbit, side, false, {}};
      o.ok = side == "host" ? RunHost(page, screen, &o.d) : RunChromium(content, page, &o.d);
      std::printf("-- %d kbit/s, side=%s:", kbit, side.c_str());
      if (!o.ok) {
        std::printf(" failed: %s\n\n", o.d.error.c_str());
      } else {
        std::printf(" video %dx%d, motion %s frames/s presented%s\n", o.d.width, o.d.height,
                    Num(o.d.motionFps, 1).c_str(),
                    o.d.stillCpu >= 0
                        ? (", still screen " + Num(o.d.stillCpu * 100, 1) + " % of a core").c_str()
                        : "");
        for (auto& s : o.d.shots)
          if (s.q.offset < 0)
            std::printf("   %-11s at %+6.2f s  torn or unreadable\n", s.tag.c_str(),
                        s.t - o.d.lastChange);
          else
            std::printf("   %-11s at %+6.2f s  offset %4d  psnr_y %5.2f  psnr_c %5.2f  ssim %.4f\n",
                        s.tag.c_str(), s.t - o.d.lastChange, s.q.offset, s.q.psnrY, s.q.psnrC,
                        s.q.ssim);
        std::printf("\n");
      }
      std::fflush(stdout);
      outs.push_back(std::move(o));
    }
  }
  screen.Close();
  x.Stop();
  std::remove(content.c_str());

  int rc = 0;
  for (auto& o : outs) {
    if (!o.ok) {
      rc = 1;
      continue;
    }
    // The motion figure is the mean of its pictures that are not torn.
    std::map<std::string, Quality> phase;
    Quality motion;
    int nm = 0;
    for (auto& s : o.d.shots) {
      if (s.q.offset < 0) continue;  // torn or unreadable: not counted
      if (s.tag.rfind("motion_", 0) == 0) {
        motion.psnrY += s.q.psnrY;
        motion.psnrC += s.q.psnrC;
        motion.ssim += s.q.ssim;
        nm++;
      } else {
        phase[s.tag] = s.q;
      }
    }
    if (nm) {
      motion.psnrY /= nm;
      motion.psnrC /= nm;
      motion.ssim /= nm;
      phase["motion"] = motion;
    }
    for (const char* p :
         {"connect_0.5", "connect_2", "motion", "still_0.25", "still_0.5", "still_1", "still_2"}) {
      if (!phase.count(p)) continue;
      const Quality& q = phase[p];
      std::printf(
          "RESULT quality rate_kbit=%d side=%s phase=%s psnr_y=%.2f psnr_c=%.2f ssim=%.4f%s\n",
          o.kbit, o.side.c_str(), p, q.psnrY, q.psnrC, q.ssim,
          std::string(p) == "motion" ? (" fps=" + Num(o.d.motionFps, 1)).c_str() : "");
    }
    if (o.d.stillCpu >= 0)
      std::printf("RESULT quality rate_kbit=%d side=%s phase=still_cpu core_share=%.3f\n", o.kbit,
                  o.side.c_str(), o.d.stillCpu);
  }
  RemoveNamespaces();
  return rc;
}
