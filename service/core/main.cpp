#include "platform/freed_memory.hpp"
#include "platform/process_watch.hpp"
#include "service/core/startup.hpp"

int main(int argc, char** argv) {
  ombrel::platform::mapLargeBlocksApart();
  ombrel::platform::openStandardDescriptors();
  return ombrel::service::runService(argc, argv);
}
