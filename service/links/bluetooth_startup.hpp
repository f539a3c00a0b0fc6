#pragma once
// Bluetooth for the main instance: the LE carrier on BlueZ, and once its
// advertising first started, the Classic carrier. Call on the main loop.
#include <cstdint>
#include <memory>

#include "service/links/bluetooth_carriers.hpp"

namespace ombrel::links {

// Creates and starts the Bluetooth LE carrier for the link port (kept for the
// life of the process); its ready callback publishes the Classic carrier and
// logs a publication failure as its text.
void startBluetooth(uint16_t port);

// The BlueZ transports (system D-Bus, first adapter "hci0" unless
// OMBREL_BLUETOOTH_ADAPTER names another).
BlePeripheralFactory blueZPeripheralFactory();
std::unique_ptr<RfcommService> makeBlueZRfcommService(boost::asio::any_io_executor executor);

}  // namespace ombrel::links
