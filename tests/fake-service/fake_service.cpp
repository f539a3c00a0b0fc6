// A stand-in for ombrel-desktop-service under the app's supervisor.
//
// It prints "fake service up" and its arguments on standard output, one line on
// standard error, appends its pid to $FAKE_SERVICE_RUNS when set, then behaves
// as its mode says (FAKE_SERVICE_DISPLAY_MODE when started with
// --display-service, else FAKE_SERVICE_MODE):
//   "run" (default)  runs until SIGTERM, or until standard input ends when
//                    started with --exit-on-stdin-close
//   "exit:N"         exits with status N at once
//   "stubborn"       ignores SIGTERM and the end of standard input; runs until killed
//   "listen:PORT"    like "run", with 127.0.0.1:PORT held open meanwhile
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  bool display = false, stdinWatch = false;
  std::string line = "fake service up";
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
    if (std::strcmp(argv[i], "--display-service") == 0) display = true;
    if (std::strcmp(argv[i], "--exit-on-stdin-close") == 0) stdinWatch = true;
  }
  const char* modeText = std::getenv(display ? "FAKE_SERVICE_DISPLAY_MODE" : "FAKE_SERVICE_MODE");
  std::string mode = modeText ? modeText : "run";
  // Ignore SIGTERM before saying we are up: a test signals as soon as it reads the line.
  if (mode == "stubborn") signal(SIGTERM, SIG_IGN);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "fake service pid %d\n", static_cast<int>(getpid()));
  if (const char* runs = std::getenv("FAKE_SERVICE_RUNS")) {
    std::ofstream(runs, std::ios::app) << getpid() << (display ? " display" : " main") << "\n";
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("listen:", 0) == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(mode.c_str() + 7)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) return 3;
  }
  for (;;) {
    if (stdinWatch && mode != "stubborn") {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, -1) > 0) {
        char c;
        if (read(0, &c, 1) <= 0) return 0;
      }
    } else {
      pause();
    }
  }
}
