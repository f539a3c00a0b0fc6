#pragma once
// The program entry of ombrel-desktop-service: start-up in order, the run
// loop, and the orderly stop.
#include <memory>
#include <string>

#include "service/core/options.hpp"

namespace ombrel::service {

class Server;

// The parsed command line; written once at start-up, then only read.
const Options& options();

// The orderly stop: stops keyboard capture, then once only logs "stopping
// (reason)", ends a dictation under way as a cancel does (at most 2.5 s),
// schedules a forced exit 1 s later, closes the virtual microphone and exits
// through the exit handlers. Never returns once past the guard.
void terminateService(const std::string& reason, int code);

// Starts terminal sync; on success its stop runs at process exit.
void startTmuxSync(const std::string& session, uint16_t port, const std::string& socket, const std::string& scope);

// Runs the whole program; returns the exit code if the run loop ever returns.
int runService(int argc, char** argv);

}  // namespace ombrel::service
