// The host's user taking control back during a session: the viewer's input backend goes
// through a gate that, once closed, injects nothing more and lets go of every key and button
// the viewer still held. The picture (and the rest of the session) goes on.
#pragma once

#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "input/backend.h"

namespace service {

class InputGate : public std::enable_shared_from_this<InputGate> {
 public:
  // inner seen through the gate; typing and following the streamed display are passed on
  // when inner offers them (every native backend does).
  std::shared_ptr<input::Backend> Wrap(std::shared_ptr<input::Backend> inner);
  // Closes the gate for good.
  void Close();
  bool Closed();
  // Runs fn when the gate closes (on the closing thread, outside the gate's lock), or at once
  // when it is closed already: what only a viewer with control may have ends with control.
  void OnClose(std::function<void()> fn);

 private:
  class Gated;
  std::mutex mu_;
  bool closed_ = false;
  std::set<Gated*> open_;  // backends made by Wrap that are still alive
  std::vector<std::function<void()>> onClose_;
};

}  // namespace service
