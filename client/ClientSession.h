// TClientSession: the client's middleware session. It owns the user connection and what works
// on it (the receiver of pushed notices, the reconnector, the accessor pool with the telemetry
// statements, the remote INI with the published version), signs in on its worker, keeps the
// session up and checks the version; it tells the main window what happened by signals. The main
// window owns it and only shows what it reports.
//
// A pushed notice is decoded once, into a TNotice, when the receiver raises it; a published
// version is read once per check and handed on as text.
//
// Thread contract: made, driven and destroyed on the main thread; its signals and every handler
// but the sign-in worker's run there. BMDThread1Execute runs on BMDThread1's thread: it uses the
// connection and the telemetry (both made for any thread), the context's location (guarded) and
// the atomic sign-in steps, and hands everything else to the main thread (PostToMain).
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/Notice.h"

namespace ferrolin {

class TClientContext;
class TDBAPool;
class TKvParcel;
class TMsgReceiver;
class TReconnector;
class TRemoteIniFile;
class TSessionWorker;
class TTelemetry;
class TUpgradeController;
class TUserConnection;
class TWorkerThread;
struct TServerSettings;

class TClientSession : public QObject {
  Q_OBJECT

 public:
  // The session of the computer in `context` with the node of `server`; nothing runs before Start.
  TClientSession(TClientContext& context, const TServerSettings& server, QObject* parent);
  ~TClientSession() override;

  // Starts the sign-in (Timer2) and the start-up version check (Timer1).
  void Start();
  // The session's part of the exit: stops the timers and transfers, ends the sign-in worker, marks
  // the computer offline and closes the session, all within the exit budget; every step runs even
  // when one before it failed. The steps that wait for the node or a thread continue on the main
  // loop (nothing waits inside it); `closed` runs there once the last has run. Nothing of the
  // session is started again afterwards; a second Close does nothing.
  void Close(std::function<void()> closed);
  bool Closing() const { return FClosing; }
  // Whether every step of Close has run.
  bool Closed() const { return FClosed; }
  // A new upgrade check over this session (the caller owns it).
  TUpgradeController* NewUpgradeController();

  // Whether an upgrade is under way (the periodic version check then waits for the next period).
  std::function<bool()> UpgradeUnderWay = [] { return false; };

  // The version check: reads the published version on the session worker and reports a newer one
  // (newVersion), then the check's end (versionChecked).
  void Timer1Timer();
  // Sign-in and presence: starts the sign-in worker.
  void Timer2Timer();
  // The periodic version check, every 4 hours and a random part of an hour after the last one, so
  // that a client left open for days still upgrades and a fleet does not ask all at once.
  void Timer3Timer();
  // A sign-in sequence that failed part-way goes on with the steps it has not done.
  void Timer4Timer();
  // Whether the sign-in sequence has done every step once in this run (until then each successful
  // reconnect, or a failed step while the session stays up, resumes it).
  bool SignInComplete() const;
  // The sign-in sequence, on BMDThread1's thread.
  void BMDThread1Execute(TWorkerThread& sender);
  void Reconnector1NeedReconnect(bool& needReconnect, bool& needRelogin);
  void Reconnector1ReconnectSuccess();
  void Reconnector1ReconnectFail();
  // Pushed notices (to every connection, or to this computer's code).
  void MsgReceiver1AllConnectionsMessage(TKvParcel& msgParcel, const std::string& fromId);
  void MsgReceiver1StrPropConnectionsMessage(TKvParcel& msgParcel, const std::string& fromId);

  // The components (destroyed in reverse order).
  std::unique_ptr<TUserConnection> userconn;
  std::unique_ptr<TMsgReceiver> MsgReceiver1;
  std::unique_ptr<TReconnector> Reconnector1;
  std::unique_ptr<TDBAPool> DBAPool1;
  std::unique_ptr<TTelemetry> Telemetry;  // the statements, on DBAPool1
  std::unique_ptr<TRemoteIniFile> RemoteIniFile1;
  std::unique_ptr<TWorkerThread> BMDThread1;
  // The calls of the main thread's handlers that wait for the node (destroyed first).
  std::unique_ptr<TSessionWorker> Worker;
  QTimer* Timer1 = nullptr;  // version check
  QTimer* Timer2 = nullptr;  // starts the sign-in worker
  QTimer* Timer3 = nullptr;  // periodic version check (single shot, re-armed)
  QTimer* Timer4 = nullptr;  // resumes an unfinished sign-in sequence

 signals:
  void noticeArrived(const TNotice& notice);
  // The sign-in sequence has done every step (once a run).
  void signedIn();
  // A published version above ours that was not rolled back in this run.
  void newVersion(const QString& version);
  // A reconnect failed: the session is down until a later one succeeds.
  void offline();
  // A version check has ended, whatever it found.
  void versionChecked();

 private:
  // Sign-in steps (worker thread). True when both properties were set.
  bool TagConnection();
  // Runs the sign-in worker again for the steps not done yet, now or, while it still runs, once it
  // has ended.
  void ResumeSignIn();
  // Main thread, after a worker run: a sequence still unfinished on a live session tries again
  // later, each time a little later.
  void SignInRunEnded();
  // The version check's end, with what the read gave (nothing when it failed) and whether the
  // session was still up after it.
  void VersionRead(const std::optional<std::u16string>& version, bool connected);
  // Runs `task` on the main thread, unless the session is gone or closing by then.
  void PostToMain(std::function<void()> task);
  // The steps of Close, in order; each hands over to the next.
  void EndSignInWorker();
  void MarkOffline();
  void Disconnect();
  void Finish();

  // A continuation for the exit that runs once: when `done` calls it or after `limit`, whichever
  // comes first.
  std::function<void()> StepWithin(std::chrono::milliseconds limit, std::function<void()> next);

  TClientContext& FContext;
  bool FClosing = false;
  bool FClosed = false;
  std::function<void()> FOnClosed;
  // The exit's wait for the sign-in worker: run when its current run has ended.
  std::function<void()> FOnSignInRunEnded;
  QTimer* FExitBudget = nullptr;  // fails the channel under whatever still waits on the node
  bool FSignedInReported = false;

  // The steps of the sign-in sequence done in this run. The worker does the lookup and the
  // records; the main thread checks the version, and marks the tags lost when a reconnect could
  // not set them.
  struct TSignInSteps {
    bool Located = false;
    std::atomic<bool> Tagged = false;
    std::atomic<bool> Recorded = false;
    std::atomic<bool> Logged = false;
    std::atomic<bool> VersionChecked = false;
  };
  TSignInSteps FSignIn;
  std::chrono::milliseconds FResumeDelay;
};

}  // namespace ferrolin
