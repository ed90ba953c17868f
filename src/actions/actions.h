// Session actions a host can carry out for a controlling viewer: locking the screen, and the
// actions this platform does not offer.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace actions {

// The session actions offered, sent to the viewer as {"cad":..,"lock":..,"restart":..,
// "block":..,"curtain":..} (see caps_json.h).
struct Caps {
  bool CtrlAltDel = false;  // the secure-attention sequence can be sent
  bool Lock = false;        // the screen can be locked (also enables lock on session end)
  bool Restart = false;     // the computer can be restarted
  bool BlockInput = false;  // the local user's input can be blocked
  bool Curtain = false;     // the monitors can be kept dark during the session
};

// The compact JSON object of caps, every key present.
std::string EncodeCaps(const Caps& c);

// "could not lock the screen" and "not available on the remote computer".
const base::Error& ErrLockFailed();
const base::Error& ErrNotAvailable();

// Locks the screen of the session this process runs in; ErrLockFailed when no way worked.
// A way works when the lock shows within a few seconds, or within `showsWithin`.
base::Error Lock();
base::Error Lock(std::chrono::milliseconds showsWithin);
// Not offered on this platform: ErrNotAvailable.
base::Error CtrlAltDel();
base::Error Restart();

}  // namespace actions
