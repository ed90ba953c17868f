#include "clipboard/sync.h"

#include <sys/stat.h>

#include <chrono>

#include "base/crypto.h"
#include "base/json.h"
#include "clipboard/native.h"

namespace clipboard {
namespace {

using base::Json;

constexpr auto kPoll = std::chrono::milliseconds(400);
constexpr std::string_view kForget = R"({"t":"clipforget"})";

std::string BaseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// One signature line: "path|size|mtime-ns\n".
std::string SigLine(const std::string& path, const struct stat& st) {
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return path + "|" + std::to_string(static_cast<int64_t>(st.st_size)) + "|" + std::to_string(ns) +
         "\n";
}

// Cuts text into parts of at most kPartSize bytes without splitting a UTF-8 character.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (text.size() > kPartSize) {
    size_t cut = kPartSize;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kPartSize;  // not UTF-8 at all: cut where the size says
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  parts.push_back(text);
  return parts;
}

// Cuts Base64 text into parts of kPartSize characters.
std::vector<std::string_view> SplitASCII(std::string_view text) {
  std::vector<std::string_view> parts;
  do {
    parts.push_back(text.substr(0, kPartSize));
    text.remove_prefix(parts.back().size());
  } while (!text.empty());
  return parts;
}

}  // namespace

bool ImageType(std::string_view type) {
  constexpr std::string_view kPrefix = "image/";
  if (type.size() <= kPrefix.size() || type.size() > kPrefix.size() + 64 ||
      type.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (char c : type.substr(kPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

Pasteboard NativePasteboard() {
  return {seq, readText, writeText, readFiles, writeFiles, readImage, writeImage};
}

std::string ReadyMessage(bool files, bool images) {
  std::string out = R"({"t":"ready")";
  if (files) out += R"(,"files":true)";
  if (images) out += R"(,"images":true)";
  return out + "}";
}

std::optional<std::string> Sync::Assembly::Add(uint64_t mid, const std::string& mtag, int i, int n,
                                               std::string d) {
  if (mid != id || mtag != tag) {
    // A new message; parts of an unfinished one are dropped.
    id = mid;
    tag = mtag;
    parts.assign(static_cast<size_t>(n), std::string());
    have.assign(static_cast<size_t>(n), false);
    got = 0;
  }
  if (parts.size() != static_cast<size_t>(n) || have[i]) return std::nullopt;
  parts[i] = std::move(d);
  have[i] = true;
  if (++got < n) return std::nullopt;
  std::string whole;
  for (auto& p : parts) whole += p;
  parts.clear();
  have.clear();
  got = 0;
  return whole;
}

Sync::Sync(SendFunc send, Pasteboard pb, base::LoggerPtr log)
    : send_(std::move(send)), pb_(std::move(pb)), log_(base::OrDefault(std::move(log))) {}

void Sync::SetPeerTakesImages(bool yes) {
  std::lock_guard<std::mutex> lk(mu_);
  peerImages_ = yes;
}

void Sync::Run(const base::Context& ctx, bool publish_now) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastSeq_ = pb_.seq();
  }
  if (AnnounceImages && pb_.writeImage) {
    if (base::Error err = send_(kCapsMessage)) {
      log_->Debug("clipboard caps not sent", {{"err", err}});
    }
  }
  if (publish_now) Publish();
  while (ctx.Sleep(kPoll)) {
    bool changed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      changed = pb_.seq() != lastSeq_;
    }
    if (changed) Publish();
  }
}

void Sync::Publish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastSeq_ = pb_.seq();
  }
  auto paths = pb_.readFiles();
  if (paths.ok() && !paths->empty()) return PublishFiles(*paths);

  // Text first: applications that offer both (a spreadsheet's cells, say) mean the text.
  auto text = pb_.readText();
  if (!text.ok() || text->empty()) return PublishImage();
  if (text->size() > kMaxText) return;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (*text == lastText_) return;
    lastText_ = *text;
    lastFile_.clear();
    lastImage_ = {};
    id = ++nextID_;
  }
  if (SendParts("clip", id, Split(*text), "")) return;
  log_->Debug("clipboard sent", {{"bytes", static_cast<unsigned long>(text->size())}});
}

void Sync::PublishImage() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!peerImages_) return;
  }
  if (!pb_.readImage) return;
  auto img = pb_.readImage();
  if (!img.ok() || img->data.empty() || !ImageType(img->type)) return;
  if (img->data.size() > kMaxImage) {
    log_->Info("clipboard image too large to share",
               {{"bytes", static_cast<unsigned long>(img->data.size())}});
    return;
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (*img == lastImage_) return;
    lastImage_ = *img;
    lastText_.clear();
    lastFile_.clear();
    id = ++nextID_;
  }
  const std::string b64 = base::Base64Encode(img->data);
  if (SendParts("clipimg", id, SplitASCII(b64), img->type)) return;
  log_->Debug("clipboard image sent",
              {{"type", img->type}, {"bytes", static_cast<unsigned long>(img->data.size())}});
}

base::Error Sync::SendParts(const char* t, uint64_t id, const std::vector<std::string_view>& parts,
                            const std::string& type) {
  for (size_t i = 0; i < parts.size(); ++i) {
    Json j;
    j["t"] = t;
    j["id"] = id;
    j["i"] = i;
    j["n"] = parts.size();
    if (!type.empty()) j["type"] = type;
    j["d"] = std::string(parts[i]);
    if (base::Error err = send_(base::DumpJson(j))) return err;
  }
  return {};
}

void Sync::PublishFiles(const std::vector<std::string>& paths) {
  std::vector<FileRef> refs;
  std::string sig;
  int64_t total = 0;
  int skipped = 0;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        total + static_cast<int64_t>(st.st_size) > kMaxFilesTotal) {
      ++skipped;
      continue;
    }
    refs.push_back({p, BaseName(p), static_cast<int64_t>(st.st_size)});
    sig += SigLine(p, st);
    total += st.st_size;
  }
  if (refs.empty()) {
    sig = "skipped\n";
    for (size_t i = 0; i < paths.size(); ++i) sig += (i ? "\n" : "") + paths[i];
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sig == lastFile_) return;
    lastFile_ = sig;
    lastText_.clear();
    lastImage_ = {};
    id = ++nextID_;
  }
  if (OnLocalFiles) OnLocalFiles(refs);

  Json j;
  j["t"] = "clipfiles";
  j["id"] = id;
  if (refs.empty()) {
    j["files"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& r : refs)
      list.push_back(Json{{"path", r.path}, {"name", r.name}, {"size", r.size}});
    j["files"] = std::move(list);
  }
  base::SetIfNonZero(j, "skipped", skipped);
  if (send_(base::DumpJson(j))) return;
  log_->Info("clipboard files offered", {{"files", static_cast<unsigned long>(refs.size())},
                                         {"bytes", static_cast<long long>(total)},
                                         {"skipped", skipped}});
}

void Sync::Handle(std::string_view msg) {
  if (msg == kForget) return Forget();
  auto parsed = base::ParseJson(msg);
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json& j = *parsed;
  auto t = base::GetString(j, "t");
  if (!t) return;
  if (*t == "clipcaps") {
    if (const Json* im = base::GetField(j, "images"); im && im->is_boolean())
      SetPeerTakesImages(im->get<bool>());
    return;
  }
  if (*t == "clipimg") return HandleImage(j);
  if (*t != "clip") return;
  const Json* idf = base::GetField(j, "id");
  auto i = base::GetInt(j, "i");
  auto n = base::GetInt(j, "n");
  auto d = base::GetString(j, "d");
  if (!idf || !idf->is_number_unsigned() || !i || !n || !d) return;
  if (*n < 1 || *n > kMaxParts || *i < 0 || *i >= *n) return;
  // Parts are cut at kPartSize bytes; a longer one would let the other side put more than
  // kMaxText into this clipboard.
  if (d->size() > kPartSize) return;
  uint64_t id = idf->get<uint64_t>();

  std::string text;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto whole = inText_.Add(id, "", static_cast<int>(*i), static_cast<int>(*n), std::move(*d));
    if (!whole) return;
    text = std::move(*whole);
    if (text.size() > kMaxText) return;
    if (text == lastText_) return;
    // Recorded before the write: the poll that sees the counter move for our own write
    // reads this text back and sends nothing. The counter is not taken as seen after the
    // write: another application may copy between our write and that moment (a user
    // copying right after a paste arrived), and its change would be lost.
    lastText_ = text;
    lastFile_.clear();
    lastImage_ = {};
  }
  if (base::Error err = pb_.writeText(text)) {
    log_->Warn("clipboard write failed", {{"err", err}});
    return;
  }
  log_->Debug("clipboard received", {{"bytes", static_cast<unsigned long>(text.size())}});
}

void Sync::HandleImage(const Json& j) {
  if (!pb_.writeImage) return;
  const Json* idf = base::GetField(j, "id");
  auto i = base::GetInt(j, "i");
  auto n = base::GetInt(j, "n");
  auto d = base::GetString(j, "d");
  auto type = base::GetString(j, "type");
  if (!idf || !idf->is_number_unsigned() || !i || !n || !d || !type) return;
  if (*n < 1 || *n > kMaxImageParts || *i < 0 || *i >= *n || d->size() > kPartSize) return;
  if (!ImageType(*type)) return;
  uint64_t id = idf->get<uint64_t>();

  Image img;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The type travels in every part; parts that name another type start a new message.
    auto whole = inImage_.Add(id, *type, static_cast<int>(*i), static_cast<int>(*n), std::move(*d));
    if (!whole) return;
    auto bytes = base::Base64Decode(*whole);
    if (!bytes || bytes->empty() || bytes->size() > kMaxImage) return;
    img = Image{*type, std::move(*bytes)};
    if (img == lastImage_) return;
    lastImage_ = img;
    lastText_.clear();
    lastFile_.clear();
  }
  if (base::Error err = pb_.writeImage(img)) {
    log_->Warn("clipboard image write failed", {{"err", err}});
    return;
  }
  log_->Debug("clipboard image received",
              {{"type", img.type}, {"bytes", static_cast<unsigned long>(img.data.size())}});
}

base::Error Sync::SetLocalFiles(const std::vector<std::string>& paths) {
  // The lock is held across the write and the recording, so the poller cannot read the
  // placed files in between and announce them back; the poll after it finds them recorded.
  // As with text, the counter is left for the poller: a copy made elsewhere right after
  // the write must still be sent.
  std::lock_guard<std::mutex> lk(mu_);
  if (base::Error err = pb_.writeFiles(paths)) return err;
  std::string sig;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) sig += SigLine(p, st);
  }
  lastFile_ = sig;
  lastText_.clear();
  lastImage_ = {};
  return {};
}

void Sync::Forget() {
  std::lock_guard<std::mutex> lk(mu_);
  lastFile_.clear();
}

}  // namespace clipboard
