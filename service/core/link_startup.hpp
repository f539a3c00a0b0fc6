#pragma once
// The start-up steps of the headset links.
#include "service/core/options.hpp"

namespace ombrel::service {

// --link-info: prints the link configuration on standard output; returns the exit code.
int printLinkInfo(const Options& options);

// Starts the link relay and, as the options allow, the internet link, USB
// forwarding and Bluetooth. Fatal listener failures end the process.
void startLinks(const Options& options, bool runsAsApp);

}  // namespace ombrel::service
