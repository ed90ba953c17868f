// An Xorg module for tests: gives the screens of the "dummy" video driver a power level that
// DPMS requests set and read, so a test server (no monitors) offers the DPMS extension. It
// registers a driver of its own that matches no device; its probe, which runs before the
// dummy driver's, wraps the dummy driver's so each of its screens gets the DPMS hook.
#include <xorg-server.h>

#include <string.h>

#include <xf86.h>
#include <xf86Module.h>
#include <xf86Priv.h>

#define MAX_WRAPPED 16

static Bool (*dummyProbe)(DriverPtr drv, int flags);
static Bool (*screenInits[MAX_WRAPPED])(ScreenPtr pScreen, int argc, char** argv);

static void SetPowerLevel(ScrnInfoPtr scrn, int mode, int flags) {
  (void)flags;
  xf86DrvMsg(scrn->scrnIndex, X_INFO, "power level %d\n", mode);
}

static Bool WrappedScreenInit(ScreenPtr pScreen, int argc, char** argv) {
  ScrnInfoPtr scrn = xf86ScreenToScrn(pScreen);
  int i = scrn->scrnIndex;
  if (i < 0 || i >= MAX_WRAPPED || !screenInits[i] || !screenInits[i](pScreen, argc, argv))
    return FALSE;
  return xf86DPMSInit(pScreen, SetPowerLevel, 0);
}

static Bool WrappedDummyProbe(DriverPtr drv, int flags) {
  Bool found = dummyProbe(drv, flags);
  for (int i = 0; found && i < xf86NumScreens && i < MAX_WRAPPED; i++) {
    ScrnInfoPtr scrn = xf86Screens[i];
    if (scrn->drv != drv || scrn->ScreenInit == WrappedScreenInit) continue;
    screenInits[i] = scrn->ScreenInit;
    scrn->ScreenInit = WrappedScreenInit;
  }
  return found;
}

static Bool Probe(DriverPtr self, int flags) {
  (void)flags;
  // Stay loaded although no screen is ours: the dummy driver's screens call into this module.
  self->refCount = 1;
  for (int i = 0; i < xf86NumDrivers; i++) {
    DriverPtr d = xf86DriverList[i];
    if (!d || !d->driverName || strcmp(d->driverName, "dummy") != 0) continue;
    if (d->Probe != WrappedDummyProbe) {
      dummyProbe = d->Probe;
      d->Probe = WrappedDummyProbe;
    }
  }
  return FALSE;  // no device of its own
}

static Bool DriverFunc(ScrnInfoPtr scrn, xorgDriverFuncOp op, void* ptr) {
  (void)scrn;
  if (op != GET_REQUIRED_HW_INTERFACES) return FALSE;
  *(xorgHWFlags*)ptr = HW_SKIP_CONSOLE;
  return TRUE;
}

static void Identify(int flags) {
  (void)flags;
}

static DriverRec driver = {
    .driverVersion = 1,
    .driverName = "dpmswrap",
    .Identify = Identify,
    .Probe = Probe,
    .driverFunc = DriverFunc,
};

static void* Setup(void* module, void* opts, int* errmaj, int* errmin) {
  (void)opts;
  (void)errmaj;
  (void)errmin;
  xf86AddDriver(&driver, module, HaveDriverFuncs);
  return (void*)1;
}

static XF86ModuleVersionInfo version = {"dpmswrap",
                                        "corvane tests",
                                        MODINFOSTRING1,
                                        MODINFOSTRING2,
                                        XORG_VERSION_CURRENT,
                                        1,
                                        0,
                                        0,
                                        ABI_CLASS_VIDEODRV,
                                        ABI_VIDEODRV_VERSION,
                                        MOD_CLASS_VIDEODRV,
                                        {0, 0, 0, 0}};

_X_EXPORT XF86ModuleData dpmswrapModuleData = {&version, Setup, NULL};
