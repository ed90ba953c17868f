#include "service/host_session.h"

#include <string>
#include <utility>
#include <vector>

#include "files/user.h"
#include "input/native.h"
#include "media/source.h"
#include "signal/session.h"

namespace service {
namespace {

class SessionSignaling final : public host::Signaling {
 public:
  explicit SessionSignaling(std::shared_ptr<sig::Session> s) : s_(std::move(s)) {}

  std::string ID() const override { return s_->ID; }
  std::string PeerID() const override { return s_->PeerID; }
  std::vector<rtc::ICEServer> ICEServers() const override {
    std::vector<rtc::ICEServer> out;
    out.reserve(s_->ICEServers.size());
    for (const auto& srv : s_->ICEServers) {
      out.push_back(rtc::ICEServer{srv.URLs, srv.Username, srv.Credential});
    }
    return out;
  }
  base::Error Send(std::string_view json) override { return s_->SendRaw(json); }
  base::Queue<std::string>& Signals() override { return s_->Signals(); }
  const base::Waitable& Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }
  void Close() override { s_->Close(); }

 private:
  const std::shared_ptr<sig::Session> s_;
};

}  // namespace

std::shared_ptr<host::Signaling> HostSignaling(std::shared_ptr<sig::Session> s) {
  return std::make_shared<SessionSignaling>(std::move(s));
}

host::Config MakeHostConfig(const HostConfig& hc) {
  host::Config c;
  c.NewSource = [](int bitrate) {
    media::Options o;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  c.Displays = [] { return media::Displays(); };
  c.NewDisplaySource = [](uint32_t display, int bitrate) {
    media::Options o;
    o.Display = display;
    o.Bitrate = bitrate;
    return media::OpenScreen(o);
  };
  c.Verifier = hc.Verifier;
  c.Approve = hc.Approve;
  // Without remote control the viewer gets the picture only: no injector (so control is
  // never granted), no actions, no clipboard and no files, whatever else was asked.
  if (hc.Input) {
    c.NewInput = [] { return input::Open(); };
    c.Actions = hc.Actions;
    c.Clipboard = hc.Clipboard;
    if (hc.Files) c.FilesUser = [] { return files::CurrentUser(); };
  }
  c.ForceRelay = hc.RelayOnly;
  c.OnAuthorized = hc.OnAuthorized;
  c.Logger = hc.Logger;
  c.LocalAddresses = hc.LocalAddresses;
  return c;
}

base::Error ServeHost(const base::Context& ctx, std::shared_ptr<sig::Session> s,
                      const HostConfig& hc) {
  return host::Serve(ctx, HostSignaling(std::move(s)), MakeHostConfig(hc));
}

}  // namespace service
