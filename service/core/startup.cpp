#include "startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/thread_name.hpp"
#include "platform/process_exit.hpp"
#include "platform/process_watch.hpp"
#include "service/core/dispatch.hpp"
#include "service/core/display_instance.hpp"
#include "service/core/link_startup.hpp"
#include "service/core/server.hpp"
#include "service/core/hubs/settings_hub.hpp"
#include "service/display/display_services.hpp"
#include "service/speech/speech_services.hpp"
#include "service/windows/window_selftest.hpp"
#include "terminal/sync/ombrel_tmux_sync.h"

namespace ombrel::service {

namespace asio = boost::asio;

namespace {

Options* parsedOptions = nullptr;

struct Shutdown {
  platform::SerialQueue queue = platform::makeQueue("ombrel.shutdown");
  std::mutex lock;
  bool shuttingDown = false;
  std::unique_ptr<platform::SignalWatch> signalSources;
  std::unique_ptr<platform::ProcessExitWatch> parentProcessSource;
};

Shutdown* shutdownState = nullptr;
std::shared_ptr<Server>* service = nullptr;

[[noreturn]] void runLoopForever() {
  platform::runMainLoop();
  platform::exitProcess(0);
}

void runSpeechStartup() {
  std::thread([] {
    setThreadName("ombrel.speech-start");
    const Options& o = options();
    std::shared_ptr<speech::SpeechEngine> engine;
    try {
      engine = speech::SpeechEngine::make(o.locale);
    } catch (const std::exception& error) {
      log(std::string("on-device speech unavailable: ") + error.what());
    }
    if (engine) {
      try {
        engine->prepare();
      } catch (const std::exception& error) {
        log(std::string("on-device speech unavailable: ") + error.what());
        engine.reset();
      }
    }
    if (o.transcribe) {
      if (engine) log("speech ready (" + engine->locale() + ")");
      // The test mode: one file through the recognizers, then exit.
      auto done = asio::co_spawn(platform::workers(),
                                 speech::transcribeFile(*o.transcribe, o.locale, engine, o.recognizer), asio::use_future);
      try {
        done.get();
      } catch (const std::exception& error) {
        log(std::string("speech unavailable: ") + error.what());
        platform::exitProcess(1);
      }
      platform::exitProcess(0);
    }
    if (engine && service && *service) (*service)->setSpeechEngine(engine);
    // Said once a client starting an utterance gets the engine, not before.
    if (engine) log("speech ready (" + engine->locale() + ")");
  }).detach();
}

}  // namespace

const Options& options() { return *parsedOptions; }

void terminateService(const std::string& reason, int code) {
  display::KeyboardCapture::stopNow();
  {
    std::lock_guard guard(shutdownState->lock);
    if (shutdownState->shuttingDown) return;
    shutdownState->shuttingDown = true;
  }
  log("stopping (" + reason + ")");
  // A dictation under way ends first, as a cancel ends it, so that nothing
  // of the user's is lost (bounded: speech::kDictationStopLimit); the forced
  // exit counts from there, and cuts off only exit handlers that hang.
  speech::endDictationsForStop();
  std::thread([code] {
    setThreadName("ombrel.force-exit");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    platform::exitImmediately(code);
  }).detach();
  {
    auto& microphone = speech::QuestMicrophone::shared();
    std::lock_guard guard(microphone.lock);
    microphone.closeLocked();
  }
  platform::exitProcess(code);
}

void startTmuxSync(const std::string& session, uint16_t port, const std::string& socket, const std::string& scope) {
  if (ombrel_tmux_sync_start(session.c_str(), port, socket.c_str(), scope.c_str()))
    platform::atExit([] { ombrel_tmux_sync_stop(); });
}

int runService(int argc, char** argv) {
  // The command line.
  parsedOptions = new Options(parseOptions(argc, argv));
  const Options& o = *parsedOptions;
  Client::displayWithoutRelay = o.displayWithoutRelay;

  // Inside the application package: the shipped resources sit beside the program.
  bool runsAsApp = resourceDirectory().has_value();

  // The exclusive modes.
  if (o.keepClipboard) platform::exitProcess(speech::keepClipboard());
  // A clipboard this process puts back outlives it in a keeper.
  speech::useThisProgramAsClipboardKeeper();
  if (o.displaySelfTest) {
    std::thread([seconds = *o.displaySelfTest, start = o.displayStart] {
      platform::exitProcess(display::DisplaySelfTest().run(seconds, start));
    }).detach();
    runLoopForever();
  }
  if (o.windowSelfTest) {
    auto test = o.windowTest;
    test.seconds = *o.windowSelfTest;
    std::thread([test] { platform::exitProcess(std::make_shared<windows::WindowSelfTest>(test)->run()); }).detach();
    runLoopForever();
  }
  if (o.displayService) runDisplayService(o.displayPort, o.displayLinkPort, o.linkDirectory, o.parentPid);

  // Virtual microphones left by earlier runs.
  for (int i = 0; i < 4; ++i) speech::QuestMicrophone::sweepOnce();

  // Keyboard capture is released however the process ends.
  platform::atExit([] { display::KeyboardCapture::stopNow(); });

  // Signals.
  shutdownState = new Shutdown();
  shutdownState->signalSources = std::make_unique<platform::SignalWatch>(
      shutdownState->queue, std::vector<int>{SIGTERM, SIGINT, SIGHUP},
      [](int signal) { terminateService("signal " + std::to_string(signal), 0); });

  // The end of standard input.
  if (o.exitOnStdinClose) {
    bool started = platform::startStdinWatchdog("ombrel.stdin-watchdog", [] {
      terminateService("Ombrel Desktop exited (stdin closed)", 0);
    });
    if (!started) terminateService("stdin watchdog unavailable", 0);
  }

  // The parent process.
  if (o.parentPid && *o.parentPid > 1) {
    int32_t parent = *o.parentPid;
    std::string reason = "Ombrel Desktop (pid " + std::to_string(parent) + ") exited";
    {
      std::lock_guard guard(display::KeyboardCapture::stateLock());
      display::KeyboardCapture::state().parentPid = parent;
      display::KeyboardCapture::state().onParentGone = [reason] { terminateService(reason, 0); };
    }
    shutdownState->parentProcessSource =
        platform::ProcessExitWatch::start(shutdownState->queue, parent, [reason] { terminateService(reason, 0); });
    if (parent != getppid())
      terminateService("Ombrel Desktop (pid " + std::to_string(parent) + ") already exited", 0);
  }

  // The pid file.
  if (o.pidFile) writeAtomic(*o.pidFile, std::to_string(getpid()));

  // The headset links.
  if (!o.transcribe) {
    if (o.linkInfo) platform::exitProcess(printLinkInfo(o));
    startLinks(o, runsAsApp);
  }

  // With --link-only the links are all.
  if (o.linkOnly) runLoopForever();

  // Terminal sync and the main server.
  service = new std::shared_ptr<Server>();
  if (!o.transcribe) {
    bool sync = o.tmuxSync.has_value() ? *o.tmuxSync : !o.controlOnly;
    if (sync) startTmuxSync(o.terminalSession, o.tmuxSyncPort, o.terminalSocket.value_or(""), o.tmuxSyncScope);
    installFrameDispatch();
    // The headset settings are read (and debris of a crashed write cleared) now.
    SettingsHub::shared();
    try {
      *service = std::make_shared<Server>(o.port, TerminalEndpoint{o.terminalSocket}, o.locale, o.linkDirectory, o.displayPort);
    } catch (const std::exception& error) {
      log(std::string("fatal: ") + error.what());
      platform::exitProcess(1);
    }
    auto& catalog = speech::DesktopSpeechCatalog::shared();
    std::string modelName;
    {
      std::lock_guard guard(catalog.lock);
      std::weak_ptr<Server> weak = *service;
      catalog.listener = [weak] {
        if (auto server = weak.lock()) server->broadcastSpeechStatus();
      };
      modelName = catalog.activeModelValue.name;
    }
    if (o.parentPid && *o.parentPid > 1) (*service)->setAppProcess(*o.parentPid);
    (*service)->start();
    log("headset speech: on-device (" + modelName + ")");
  }

  // With --control-only, no speech start-up.
  if (o.controlOnly) runLoopForever();

  // Speech: the chosen on-device model, then the recognizers.
  speech::DesktopSpeechCatalog::shared().preloadSelectedModel();
  runSpeechStartup();
  runLoopForever();
}

}  // namespace ombrel::service
