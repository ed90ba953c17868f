#include "clipboard/sync.h"

#include <sys/stat.h>

#include <chrono>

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

}  // namespace

Pasteboard NativePasteboard() {
  return {seq, readText, writeText, readFiles, writeFiles};
}

std::string ReadyMessage(bool files) {
  return files ? R"({"t":"ready","files":true})" : R"({"t":"ready"})";
}

Sync::Sync(SendFunc send, Pasteboard pb, base::LoggerPtr log)
    : send_(std::move(send)), pb_(std::move(pb)), log_(base::OrDefault(std::move(log))) {}

void Sync::Run(const base::Context& ctx, bool publish_now) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastSeq_ = pb_.seq();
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

  auto text = pb_.readText();
  if (!text.ok() || text->empty() || text->size() > kMaxText) return;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (*text == lastText_) return;
    lastText_ = *text;
    lastFile_.clear();
    id = ++nextID_;
  }
  auto parts = Split(*text);
  for (size_t i = 0; i < parts.size(); ++i) {
    Json j;
    j["t"] = "clip";
    j["id"] = id;
    j["i"] = i;
    j["n"] = parts.size();
    j["d"] = std::string(parts[i]);
    if (send_(base::DumpJson(j))) return;
  }
  log_->Debug("clipboard sent", {{"bytes", static_cast<unsigned long>(text->size())}});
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
  if (!t || *t != "clip") return;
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
    if (id != inID_) {
      inID_ = id;
      inParts_.assign(static_cast<size_t>(*n), std::string());
      inHave_.assign(static_cast<size_t>(*n), false);
      inGot_ = 0;
    }
    if (inParts_.size() != static_cast<size_t>(*n) || inHave_[*i]) return;
    inParts_[*i] = std::move(*d);
    inHave_[*i] = true;
    if (++inGot_ < *n) return;
    for (auto& p : inParts_) text += p;
    inParts_.clear();
    inHave_.clear();
    if (text.size() > kMaxText) return;
    if (text == lastText_) return;
    // Recorded before the write: the poll that sees the counter move for our own write
    // reads this text back and sends nothing. The counter is not taken as seen after the
    // write: another application may copy between our write and that moment (a user
    // copying right after a paste arrived), and its change would be lost.
    lastText_ = text;
    lastFile_.clear();
  }
  if (base::Error err = pb_.writeText(text)) {
    log_->Warn("clipboard write failed", {{"err", err}});
    return;
  }
  log_->Debug("clipboard received", {{"bytes", static_cast<unsigned long>(text.size())}});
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
  return {};
}

void Sync::Forget() {
  std::lock_guard<std::mutex> lk(mu_);
  lastFile_.clear();
}

}  // namespace clipboard
