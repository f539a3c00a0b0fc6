#include "link_startup.hpp"

#include "common/log.hpp"

namespace ombrel::service {

int printLinkInfo(const Options&) {
  log("fatal: the link relay is not available in this build");
  return 1;
}

void startLinks(const Options&, bool) { log("link relay: not available in this build"); }

}  // namespace ombrel::service
