#pragma once
// The real service program with its links only (no terminals), in a private
// home with free ports: what the links' process tests run.
#include <boost/asio.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ombrel::testing {

inline const std::string kServiceProgram = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

struct LinkService {
  TempDir dir;
  std::string link = dir.path() + "/link";
  uint16_t mainPort = freePort();
  uint16_t linkPort = freePort();

  ChildProcess::Options options(std::vector<std::string> extra) const {
    ChildProcess::Options o;
    o.arguments = {kServiceProgram, "--port",           std::to_string(mainPort), "--link-port", std::to_string(linkPort),
                   "--no-terminals", "--link-directory", link};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", dir.path()},
                     {"XDG_DATA_HOME", dir.path() + "/data"},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}};
    return o;
  }

  LinkConfiguration linkInfo(const std::string& host = "127.0.0.1") const {
    ChildProcess info(options({"--link-info", "--link-host", host}));
    EXPECT_EQ(info.waitExit(), 0) << info.stderrText();
    auto out = info.stdoutText();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return LinkConfiguration::parse(out.substr(0, out.find('\n')));
  }
};

}  // namespace ombrel::testing
