#include "app/core/app_run.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <thread>

#include "app/core/keys/api_keys.hpp"
#include "app/core/app_config.hpp"
#include "app/core/settings/headset_requests.hpp"
#include "app/core/casting/cast_commands.hpp"
#include "app/core/helpers.hpp"
#include "app/core/supervisor/instance.hpp"
#include "app/core/pairing/link_pairing.hpp"
#include "app/core/packs/install_links.hpp"
#include "app/core/ipc/ipc_http.hpp"
#include "app/core/packs/pack_commands.hpp"
#include "app/core/supervisor/service_args.hpp"
#include "app/core/supervisor/service_files.hpp"
#include "app/core/shell/shell.hpp"
#include "app/core/shell/shell_setup.hpp"
#include "app/core/shell/tray.hpp"
#include "app/core/casting/viewer_windows.hpp"
#include "app/core/shell/web_media.hpp"
#include "app/core/shell/driver_probes.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/package_install.hpp"
#include "app/extensions/runner.hpp"
#include "app/core/shell/shell_hooks.hpp"
#include "app/core/shell/session_bus_watch.hpp"
#include "app/core/supervisor/signals.hpp"
#include "app/core/pairing/terminal_pairing.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "platform/process_exit.hpp"

extern char** environ;

namespace ombrel_desktop::macos {

namespace fs = std::filesystem;

std::atomic<bool> QUIT_FROM_MENU{false};

void restart_service(const std::optional<std::string>& name, const Helpers& helpers) {
  for (const auto& service : helpers.services) {
    if (name ? service->name() == *name : !service->detached()) service->restart();
  }
}

namespace {

struct ShellContext {
  bool built = false;
};

// Builds the shell context on a thread with an 8 MiB stack, as the shell's
// set-up needs a deep stack; false when that thread fails.
bool buildContext(ShellContext& context) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    static_cast<ShellContext*>(data)->built = true;
    return nullptr;
  };
  int rc = pthread_create(&thread, &attributes, body, &context);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  return pthread_join(thread, nullptr) == 0 && context.built;
}

// The link configuration line needs no app: a second start asks the service
// program for it as the running app's main instance would be asked.
int print_link_info(const std::vector<std::string>& args) {
  std::string program = service::sidecar(kServiceProgram).string();
  std::vector<std::string> words = tmux_sync::options(args, kIdentifier).args;
  std::vector<char*> argv{program.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "Ombrel Desktop could not start %s: %s\n", program.c_str(), std::strerror(rc));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A second start: its install links go to the app that runs, and with none
// that app brings its main window forward. The app that holds the lock may
// still be starting, with its inbox not yet there.
int hand_to_running_app(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--link-info") != args.end()) return print_link_info(args);
  auto links = install_links::links_among(args);
  bool handed = install_links::hand_over(install_links::inbox_path(), links);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !handed && !links.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handed = install_links::hand_over(install_links::inbox_path(), links);
  }
  if (links.empty()) {
    std::fprintf(stderr, "Ombrel Desktop is already running (%s).\n", kIdentifier);
    return 0;
  }
  std::string what = links.size() == 1 ? "the install link" : std::to_string(links.size()) + " install links";
  if (!handed) {
    std::fprintf(stderr, "Ombrel Desktop is already running (%s), but %s could not be handed to it.\n", kIdentifier,
                 what.c_str());
    return 1;
  }
  std::fprintf(stderr, "Handed %s to the running Ombrel Desktop (%s).\n", what.c_str(), kIdentifier);
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // The web views' processes inherit the media elements' path.
  web_media::prepare();
  driver_probes::prepare();
  ShellContext context;
  if (!buildContext(context)) {
    std::fprintf(stderr, "Ombrel Desktop could not create its shell context.\n");
    return 101;
  }
  auto claimed = instance::claim(kIdentifier);
  if (auto* error = std::get_if<instance::ClaimError>(&claimed)) {
    std::fprintf(stderr, "Ombrel Desktop could not claim ownership (%s): %s\n", kIdentifier, error->message.c_str());
    return 1;
  }
  if (std::holds_alternative<instance::HeldElsewhere>(claimed)) return hand_to_running_app(args);
  // Output of a service whose reader went away must not end the app.
  ::signal(SIGPIPE, SIG_IGN);
  // What the status page asks of the session bus is known before it asks.
  session_bus::start();
  // What an earlier run killed in the middle of a write left behind.
  std::thread([] {
    keychain::remove_stale_key_files();
    if (auto folder = extensions::extensions_directory()) extensions::package::remove_stale_install_folders(*folder);
    extensions::runner::remove_stale_cache_temporaries();
  }).detach();

  Helpers helpers;
  helpers.log = std::make_shared<service::Log>();
  auto main = tmux_sync::options(args, kIdentifier);
  helpers.control_socket = main.controlSocket;
  fs::path program = service::sidecar(kServiceProgram);
  service::ServiceConfig mainConfig;
  mainConfig.program = program;
  mainConfig.args = main.args;
  mainConfig.name = kMainInstance;
  mainConfig.attached = true;
  helpers.services.push_back(service::Service::create(std::move(mainConfig), helpers.log));
  if (auto display = display::serve_args(args)) {
    service::ServiceConfig displayConfig;
    displayConfig.program = program;
    displayConfig.args = display->args;
    displayConfig.legacyName = kDisplayLegacyName;
    displayConfig.name = kDisplayInstance;
    displayConfig.probePort = display->port;
    displayConfig.independent = true;
    displayConfig.detached = true;
    helpers.services.push_back(service::Service::create(std::move(displayConfig), helpers.log));
  }
  // The app's one connection to the main instance's main port.
  if (auto port = settings::service_port(args)) helpers.service_client = settings::Client::start(*port);
  helpers.link_directory = link_pairing::link_directory(args);
  helpers.link_pairing = std::make_shared<link_pairing::Pairing>(helpers.link_directory, helpers.log);

  Shell shell;
  service::AppHandle app{[&shell](int status) { shell.requestExit(status); }, service::sidecar(kExecutableName)};
  // The tray's texts follow the services from their first state on; the
  // shell shows them once it runs.
  std::vector<std::string> names;
  for (const auto& service : helpers.services) names.push_back(service->name());
  auto tray = std::make_shared<tray::Tray>(names, helpers.control_socket.has_value());
  tray::set_current(tray);
  install_shell_hooks(shell_hooks(tray));
  // A quit signal from here on ends the services and the app in order, even
  // while the rest still starts.
  if (!quit_on_signals(shell, helpers)) {
    std::fprintf(stderr, "Ombrel Desktop failed to start: signal handlers\n");
    return 1;
  }
  for (const auto& service : helpers.services) {
    if (!service->start(app, [tray](const std::string& name, service::State state) { tray->set_state(name, state); })) {
      std::fprintf(stderr, "Ombrel Desktop failed to start: supervisor thread\n");
      return 1;
    }
  }
  // Headsets' desktop settings requests, answered on tasks of their own.
  boost::asio::thread_pool requestTasks(4);
  answer_headset_requests(helpers, requestTasks);
  route_casting(helpers);
  if (helpers.control_socket) watch_pairing(tmux_sync::Client(*helpers.control_socket));
  // The packs manager, then the install links this start was given and those
  // that later starts hand over.
  start_packs(helpers);
  auto show_offers = [&helpers](const std::vector<std::string>& links) {
    if (open_install_links(helpers, links)) open_desktop_tool("customize");
  };
  show_offers(install_links::links_among(args));
  auto reopened = [show_offers](const std::vector<std::string>& links) {
    if (!links.empty()) return show_offers(links);
    if (auto host = window_host()) host->show_main();
  };
  auto inbox = install_links::Inbox::start(install_links::inbox_path(), reopened);
  std::thread([log = helpers.log] {
    install_links::register_handler(service::sidecar(kExecutableName), [log](const std::string& text) {
      std::fprintf(stderr, "[Ombrel Desktop] %s\n", text.c_str());
      if (log) log->push("app", "app", text);
    });
  }).detach();
  // The commands, and for tests and debugging their HTTP back-end on
  // loopback when OMBREL_DESKTOP_HTTP_PORT asks for it (0: any free port).
  // The address with its token goes to an owner-only file, never to a log.
  ipc::Dispatcher dispatcher(helpers, ipc::appCommands());
  std::unique_ptr<ipc::HttpBackEnd> http;
  std::optional<std::filesystem::path> addressFile;
  if (auto port = ombrel::environment("OMBREL_DESKTOP_HTTP_PORT"); port && !port->empty()) {
    uint16_t number = 0;
    auto [end, failed] = std::from_chars(port->data(), port->data() + port->size(), number);
    try {
      if (failed != std::errc() || end != port->data() + port->size())
        throw std::runtime_error("OMBREL_DESKTOP_HTTP_PORT is not a port: " + *port);
      http = std::make_unique<ipc::HttpBackEnd>(dispatcher, number);
      if (auto folder = ombrel::perUserTemporaryDirectory()) {
        addressFile = *folder / (std::string(kIdentifier) + ".http-url");
        ombrel::writePrivate(*addressFile, http->url() + "\n");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Ombrel Desktop] the HTTP back-end could not start: %s\n", e.what());
    }
  }
  // The address names a token that dies with this process, the links socket
  // has no listener once the app ends, and the tray glyph no item: all go
  // first when it ends, so no stale address, socket or glyph is left behind.
  auto forgetRunFiles = [&addressFile, &inbox] {
    std::error_code ignored;
    if (addressFile) std::filesystem::remove(*addressFile, ignored);
    inbox.reset();
    if (auto glyph = tray_glyph_folder()) std::filesystem::remove_all(*glyph, ignored);
  };
  std::string shellError;
  auto gui = start_shell(shell, dispatcher, helpers, tray, shellError);
  if (!shellError.empty()) {
    std::fprintf(stderr, "Ombrel Desktop failed to start: %s\n", shellError.c_str());
    forgetRunFiles();
    service::shutdown_all(helpers.services, false);
    return 1;
  }
  int status = shell.run();
  forgetRunFiles();
  helpers.link_pairing->cancel();
  service::shutdown_all(helpers.services, QUIT_FROM_MENU.load());
  ombrel::platform::exitProcess(status);
}

}  // namespace ombrel_desktop::macos
