// The sweeps that keep the tables small, the counts, and closing.
#include "server/core_internal.h"

namespace server {

void Core::Impl::ArmSweep() {
  std::weak_ptr<Impl> weak = weak_from_this();
  std::lock_guard<std::mutex> lk(mu);
  if (closing) return;
  // Arming again (Shrink does) puts the sweep on the loop the timers now come from.
  if (sweeper) sweeper->Stop();
  sweeper = timers->After(kSweepEvery, [weak] {
    if (auto self = weak.lock()) {
      self->Sweep();
      self->ArmSweep();
    }
  });
}

void Core::Impl::Sweep(bool relocate) {
  connectByKey.Prune(relocate);
  connectByIP.Prune(relocate);
  connectNewByIP.Prune(relocate);
  signInByIP.Prune(relocate);
  // Tables keep their bucket arrays after a crowd leaves; give the spare ones back.
  auto shrink = [relocate](auto& m) {
    if (relocate)
      Relocate(m);
    else if (m.bucket_count() > 4 * m.size() + 64)
      m.rehash(0);
  };
  std::lock_guard<std::mutex> lk(mu);
  shrink(online);
  shrink(pending);
  for (auto& sh : shards) {
    std::lock_guard<std::mutex> slk(sh.mu);
    shrink(sh.active);
  }
}

Core::Counts Core::Impl::Count() {
  Core::Counts n;
  std::lock_guard<std::mutex> lk(mu);
  n.online = online.size();
  n.pending = pending.size();
  for (auto& sh : shards) {
    std::lock_guard<std::mutex> slk(sh.mu);
    n.active += sh.active.size();
  }
  return n;
}

void Core::Impl::Close() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    closing = true;
    Stop(sweeper);
    for (auto& [_, p] : pending) Stop(p.timer);
    for (auto& sh : shards) {
      std::lock_guard<std::mutex> slk(sh.mu);
      for (auto& [_, a] : sh.active) Stop(a.timer);
    }
  }
  // Waits for the directory's thread, whose callbacks take mu, to end: no callback comes
  // after this.
  if (dir) dir->Close();
}

void Core::Impl::Clear() {
  std::lock_guard<std::mutex> lk(mu);
  pending.clear();
  for (auto& sh : shards) {
    std::lock_guard<std::mutex> slk(sh.mu);
    sh.active.clear();
    sh.remote.clear();
  }
  online.clear();
  byToken.clear();
  standIns.clear();
}

}  // namespace server
