#include "platform/process_watch.hpp"
#include "service/core/startup.hpp"

int main(int argc, char** argv) {
  ombrel::platform::openStandardDescriptors();
  return ombrel::service::runService(argc, argv);
}
