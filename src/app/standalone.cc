// The assembly: the service, the control API server in front of it and the window on the
// server's launch address, all in this one process.
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/install.h"
#include "app/login.h"
#include "app/notify.h"
#include "app/viewed_bar.h"
#include "gui/server.h"
#include "service/service.h"
#include "viewer/handler.h"

namespace app {

namespace {

// Why the process should go on serving without a window; empty when it should not.
std::string KeepServingReason(const service::Status& st) {
  for (const auto& s : st.Sessions) {
    if (s.Incoming) return "a viewer is connected";
  }
  if (st.HasPassword) return "unattended access is on";
  return "";
}

}  // namespace

void RunApp(App& app) {
  auto url = StartStandalone(app);
  if (!url) Fatal(url.error());
  std::unique_ptr<Notifier> notifier;
  for (;;) {
    RunWindow(app, *url);
    if (app.quit.IsSet()) return;
    std::shared_ptr<service::Service> svc;
    {
      std::lock_guard<std::mutex> lk(app.mu);
      svc = app.svc;
    }
    std::string why = svc ? KeepServingReason(svc->Status()) : "";
    if (why.empty()) return;
    // Closing the window must not make this computer unreachable behind the user's back.
    app.log->Info("window closed; serving in the background", {{"why", why}});
    if (!notifier) {
      if (auto n = NewDesktopNotifier()) notifier = std::move(*n);
    }
    if (notifier) {
      (void)notifier->Show(
          "Corvane is still running",
          why == "a viewer is connected"
              ? "A viewer is still connected to this computer. Open Corvane again to see the "
                "session or to quit."
              : "This computer stays reachable with its password. Open Corvane again to change "
                "that or to quit.",
          false);
    }
    (void)app.reopen.TryPop();  // a show asked while the window was still up
    if (base::WaitAny({&app.quit, &app.reopen}) == 0) return;
    (void)app.reopen.TryPop();
    app.log->Info("window reopened");
  }
}

base::Result<std::string> StartStandalone(App& app, std::function<gui::ServiceInfo()> info) {
  service::Options opts;
  opts.Logger = app.log;
  auto opened = service::Service::Open(app.dir, std::move(opts));
  if (!opened) return opened.error();
  std::shared_ptr<service::Service> svc = *opened;
  svc->SetApp(kPlatformKey, VersionText());
  if (std::string pm = PackageManager(); !pm.empty()) {
    svc->SetUpdateReason(PackagedUpdateReason(pm, PackageSource()));
  } else {
    svc->SetInstaller([&app](const std::string& path, const proto::Update& offer) {
      return InstallUpdate(app, path, offer);
    });
  }
  svc->Start();

  auto made = gui::Server::New(svc, app.log);
  if (!made) {
    svc->Close();
    return made.error();
  }
  std::shared_ptr<gui::Server> ui = std::move(*made);
  ui->Version = VersionText();
  ui->OnQuit = [&app] { app.RequestQuit(); };
  ui->ServiceInfo = std::move(info);
  ui->Autostart = std::make_shared<LoginAgent>();
  ui->Connect = [svc](const base::Context& ctx, std::string_view target) {
    return svc->Connect(ctx, target);
  };
  ui->Disconnect = [svc](const std::string& id) { svc->Disconnect(id); };
  ui->Viewer = viewer::Factory(svc->KnownHosts());
  std::thread serving([ui, log = app.log] {
    if (base::Error err = ui->Serve()) log->Error("control server stopped", {{"err", err}});
  });

  // A request nobody sees would wait behind other windows until it times out.
  std::unique_ptr<Notifier> notifier;
  if (auto n = NewDesktopNotifier()) {
    notifier = std::move(*n);
  } else {
    app.log->Info("no desktop notifications", {{"err", n.error()}});
  }
  auto requests = std::make_shared<RequestWatcher>(
      svc, std::move(notifier), [&app] { app.RequestShow(); }, app.log);
  if (base::Error err = requests->Start()) app.log->Warn("watch requests", {{"err", err}});
  // Nobody is watched or controlled without the desktop saying so.
  auto bar = std::make_shared<ViewedBar>(
      svc,
      [log = app.log](std::function<void(BarButton)> pressed) {
        return NewBarWindow(std::move(pressed), log);
      },
      app.log);
  if (base::Error err = bar->Start()) app.log->Warn("viewed bar", {{"err", err}});

  // Missing media plug-ins are named in the panel before anyone tries to connect.
  auto [checkCtx, stopCheck] = base::WithCancel(base::Context::Background());
  std::thread mediaCheck;
  try {
    mediaCheck = std::thread([svc, log = app.log, checkCtx = checkCtx] {
      auto missing = CheckMedia(checkCtx, std::chrono::seconds(60));
      if (!missing) {
        if (!checkCtx.Cancelled()) log->Warn("media plug-ins", {{"err", missing.error()}});
        return;
      }
      for (const auto& m : *missing) {
        if (!m.essential)
          log->Warn("sound is off: a GStreamer element is missing",
                    {{"element", m.element}, {"package", m.package}});
      }
      std::string problem = rtc::MissingElementsProblem(*missing);
      if (!problem.empty()) log->Warn(problem);
      svc->SetMediaProblem(std::move(problem));
    });
  } catch (const std::system_error&) {
    app.log->Warn("media plug-ins: no thread to look them up");
  }

  std::lock_guard<std::mutex> lk(app.mu);
  app.mediaCheck = std::move(mediaCheck);
  app.stopMediaCheck = stopCheck;
  app.requests = std::move(requests);
  app.bar = std::move(bar);
  app.svc = svc;
  app.ui = ui;
  app.serving = std::move(serving);
  return ui->LaunchURL();
}

void StopStandalone(App& app) {
  std::shared_ptr<service::Service> svc;
  std::shared_ptr<gui::Server> ui;
  std::thread serving;
  std::shared_ptr<RequestWatcher> requests;
  std::shared_ptr<ViewedBar> bar;
  std::thread mediaCheck;
  std::function<void()> stopMediaCheck;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    mediaCheck = std::move(app.mediaCheck);
    stopMediaCheck = std::move(app.stopMediaCheck);
    requests = std::move(app.requests);
    bar = std::move(app.bar);
    svc = std::move(app.svc);
    ui = std::move(app.ui);
    serving = std::move(app.serving);
  }
  if (stopMediaCheck) stopMediaCheck();
  if (mediaCheck.joinable()) mediaCheck.join();
  if (requests) requests->Stop();
  if (bar) bar->Stop();
  if (ui) ui->Close();
  if (serving.joinable()) serving.join();
  if (!svc) return;

  // A service that is slow to close must not hold up the exit.
  auto done = std::make_shared<base::Event>();
  std::thread closing([svc, done] {
    svc->Close();
    done->Set();
  });
  auto wait = app.closeWait.count() > 0
                  ? app.closeWait
                  : std::chrono::duration_cast<std::chrono::milliseconds>(kServiceCloseWait);
  if (done->Wait(base::After(wait))) {
    closing.join();
  } else {
    app.log->Warn("service still closing; not waiting for it");
    app.closeAbandoned = true;
    closing.detach();
  }
}

}  // namespace app
