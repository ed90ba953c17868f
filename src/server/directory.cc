/*
 * Implements the directory for a server that runs alone: sign-ins take their ID from the registry,
 * and calls that concern other instances do nothing or report that there is nobody there.
 */
#include "server/directory.h"

#include "server/registry.h"

namespace server {

namespace {

// One instance: IDs from the registry, nobody else to find or reach.
class Local final : public Directory {
 public:
  explicit Local(std::unique_ptr<Registry> r) : registry_(std::move(r)) {}
  bool Shared() const override { return false; }
  const std::string& Instance() const override { return none_; }
  void SignIn(const std::string& pubkey, const std::string&,
              std::function<void(base::Result<SignedIn>)> done) override {
    // The token is ignored and previous stays empty, so the core never publishes a replacement; it
    // finds the device's earlier connection in its own online map.
    auto id = registry_->IDFor(pubkey);
    if (!id) return done(id.error());
    done(SignedIn{*id, {}});
  }
  void SignOut(const std::string&, const std::string&) override {}
  // Answers with an empty place, not an error: the lookup succeeded and the device is on no other
  // instance.
  void Locate(const std::string&, std::function<void(base::Result<Place>)> done) override {
    done(Place{});
  }
  bool Publish(const std::string&, std::string, bool) override { return false; }
  bool Reachable() const override { return true; }
  double LastRttMs() const override { return -1; }
  double MedianRttMs() const override { return -1; }
  void ReleaseMemory() override { registry_->ReleaseMemory(); }
  void Close() override {}

 private:
  std::unique_ptr<Registry> registry_;
  const std::string none_;
};

}  // namespace

std::unique_ptr<Directory> LocalDirectory(std::unique_ptr<Registry> registry) {
  return std::make_unique<Local>(std::move(registry));
}

}  // namespace server
