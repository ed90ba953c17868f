/*
 * Converts the offered session actions to and from the JSON a viewer is sent, and answers the two
 * actions this platform lacks with one shared error.
 */
#include "actions/actions.h"

#include "actions/caps_json.h"

namespace actions {

void to_json(base::Json& j, const Caps& c) {
  j = base::Json::object();
  j["cad"] = c.CtrlAltDel;
  j["lock"] = c.Lock;
  j["restart"] = c.Restart;
  j["block"] = c.BlockInput;
  j["curtain"] = c.Curtain;
}

// Overwrites every field, so a flag already true in c falls back to false when its key yields no
// bool.
void from_json(const base::Json& j, Caps& c) {
  c.CtrlAltDel = base::GetBool(j, "cad").value_or(false);
  c.Lock = base::GetBool(j, "lock").value_or(false);
  c.Restart = base::GetBool(j, "restart").value_or(false);
  c.BlockInput = base::GetBool(j, "block").value_or(false);
  c.Curtain = base::GetBool(j, "curtain").value_or(false);
}

std::string EncodeCaps(const Caps& c) {
  return base::DumpJson(base::Json(c));
}

// Built on the first call and kept until exit, so the returned reference stays valid.
const base::Error& ErrLockFailed() {
  static const base::Error e = base::Error::New("could not lock the screen");
  return e;
}

const base::Error& ErrNotAvailable() {
  static const base::Error e = base::Error::New("not available on the remote computer");
  return e;
}

base::Error CtrlAltDel() {
  return ErrNotAvailable();
}
base::Error Restart() {
  return ErrNotAvailable();
}

}  // namespace actions
