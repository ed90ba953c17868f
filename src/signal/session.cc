#include "signal/session.h"

#include "base/json.h"

namespace sig {

base::Error MakeError(std::string code, std::string reason) {
  return base::MakeError<Error>(std::move(code), std::move(reason));
}

std::string CodeOf(const base::Error& err) {
  if (auto* e = base::As<Error>(err)) return e->Code;
  return {};
}

const base::Error& ErrConnectionClosed() {
  static const base::Error e = base::Error::New("signal: connection closed");
  return e;
}

const base::Error& ErrSignalingLost() {
  static const base::Error e =
      base::Error::Wrap("signal: connection to the server lost", ErrConnectionClosed());
  return e;
}

bool SignalingLost(const base::Error& err) {
  if (base::Is(err, ErrSignalingLost())) return true;
  // What our server says to the one side when the other side's connection dropped (a side
  // that closes the session itself gets "peer closed the session").
  const auto* e = base::As<Error>(err);
  return e && e->Code == "peer_left" && e->Reason == "peer disconnected";
}

Session::Session(std::string id, std::string peerID, std::string peerPubKey,
                 std::vector<proto::ICEServer> iceServers, std::shared_ptr<Transport> t)
    : ID(std::move(id)),
      PeerID(std::move(peerID)),
      PeerPubKey(std::move(peerPubKey)),
      ICEServers(std::move(iceServers)),
      t_(std::move(t)) {}

SessionPtr NewSession(std::string id, std::string peerID, std::string peerPubKey,
                      std::vector<proto::ICEServer> iceServers, std::shared_ptr<Transport> t) {
  return std::make_shared<Session>(std::move(id), std::move(peerID), std::move(peerPubKey),
                                   std::move(iceServers), std::move(t));
}

base::Error Session::Send(const proto::RTC& payload) {
  auto data = proto::Encode(payload);
  if (!data) return base::Error::Prefix("signal: ", data.error());
  if (done_.IsSet()) return Err();
  return t_->Send(*data);
}

base::Error Session::SendRaw(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Error::Prefix("signal: invalid payload: ", parsed.error());
  if (done_.IsSet()) return Err();
  return t_->Send(base::DumpJson(*parsed));
}

void Session::End(base::Error err) {
  once_.Do([&] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      err_ = std::move(err);
    }
    done_.Set();
  });
}

base::Error Session::Err() const {
  if (!done_.IsSet()) return {};
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

base::Error Session::Close() {
  // The reason is settled before the transport goes: closing it wakes its reader, which
  // would otherwise record the dropped connection as the peer leaving.
  End(ErrConnectionClosed());
  t_->Close();
  return {};
}

}  // namespace sig
