// The host's user taking control back during a session: the viewer's input backend goes
// through a gate that, once closed, injects nothing more and lets go of every key and button
// the viewer still held. The picture (and the rest of the session) goes on.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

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

 private:
  class Gated;
  std::mutex mu_;
  bool closed_ = false;
  std::set<Gated*> open_;  // backends made by Wrap that are still alive
};

}  // namespace service
