// The link relay's advertisement, browsed through a private D-Bus and Avahi
// daemon that the test starts itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "service/links/link_relay.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/headset/stderr_capture.hpp"
#include "tests/support/child_process.hpp"

using namespace ombrel::links;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LocalServer;
using ombrel::testing::ScratchDir;
using ombrel::testing::StderrCapture;

namespace {

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

using ombrel::testing::eventually;

std::shared_ptr<LinkRelay> startRelay(const std::filesystem::path& directory, uint16_t upstream, bool loopbackOnly) {
  LinkRelay::Options options;
  options.port = 0;
  options.directory = directory;
  options.destinations = {{2, upstream}};
  options.loopbackOnly = loopbackOnly;
  options.onListenerFailed = [](const std::string&) {};
  auto relay = LinkRelay::create(options);
  relay->start();
  EXPECT_TRUE(eventually([&] { return relay->listening(); }, 5000ms));
  return relay;
}

// A private system bus and an Avahi daemon on it. Avahi keeps its pid file
// at a fixed path, so the daemon runs in its own mount namespace with a
// private /run/avahi-daemon.
class AvahiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
    for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-browse", "unshare"})
      if (!have(program)) GTEST_SKIP() << program << " is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "a private Avahi daemon needs its own mount namespace (root)";
    busAddress = "unix:path=" + (temp / "bus").string();
    std::ofstream(temp / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << busAddress << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    std::ofstream(temp / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                          "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                          "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    ChildProcess::Options bus;
    bus.arguments = {"/usr/bin/dbus-daemon", "--config-file=" + (temp / "bus.conf").string(), "--nofork", "--print-address"};
    dbus = std::make_unique<ChildProcess>(bus);
    ASSERT_TRUE(dbus->waitForStdout("unix:path=", 5000ms)) << dbus->stderrText();

    ChildProcess::Options avahi;
    avahi.arguments = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                       "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                           (temp / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits --no-proc-title"};
    avahi.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}};
    avahiDaemon = std::make_unique<ChildProcess>(avahi);
    if (!avahiDaemon->waitForStderr("Server startup complete", 10000ms))
      GTEST_SKIP() << "avahi-daemon cannot run here: " << avahiDaemon->stderrText();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
  }

  // avahi-browse's resolved records of the service type, parsable lines.
  std::string browse() {
    ChildProcess::Options o;
    o.arguments = {"/usr/bin/timeout", "8", "/usr/bin/avahi-browse", "-r", "-t", "-p", "_ombrel._tcp"};
    o.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}};
    o.pipeStdin = false;
    ChildProcess browser(o);
    browser.waitExit(12000ms);
    return browser.stdoutText();
  }

  ScratchDir temp;
  std::string busAddress;
  std::unique_ptr<ChildProcess> dbus, avahiDaemon;
};

TEST_F(AvahiFixture, LinkRelayIsAdvertisedWithFingerprintAndVersion) {
  LocalServer echo(LocalServer::Mode::echo);
  auto relay = startRelay(temp.path(), echo.port(), false);
  auto display = startRelay(temp.path(), echo.port(), true);
  std::string expected = ";" + std::to_string(relay->port()) + ";";
  std::string records;
  ASSERT_TRUE(eventually(
      [&] {
        records = browse();
        return records.find(expected) != std::string::npos;
      },
      30000ms))
      << records;
  std::string line;
  std::istringstream lines(records);
  while (std::getline(lines, line))
    if (line.rfind("=;", 0) == 0 && line.find(expected) != std::string::npos) break;
  EXPECT_NE(line.find(";_ombrel._tcp;local;"), std::string::npos) << line;
  EXPECT_NE(line.find("\"fp=" + relay->identity().fingerprint + "\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"v=1\""), std::string::npos) << line;
  EXPECT_EQ(records.find(";" + std::to_string(display->port()) + ";"), std::string::npos) << "the display relay is not advertised";
  relay->stop();
  display->stop();
}

TEST(BonjourWithoutDaemon, LoggedOnceAndTheRelayRunsOn) {
  ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
  ScratchDir temp;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
  StderrCapture log;
  LocalServer echo(LocalServer::Mode::echo);
  auto first = startRelay(temp.path(), echo.port(), false);
  auto second = startRelay(temp.path(), echo.port(), false);
  ASSERT_TRUE(log.waitFor("Bonjour advertisement unavailable", ombrel::testing::kPatience)) << log.text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count("Bonjour advertisement unavailable"), 1u) << log.text();
  HeadsetLink link(first->port(), first->identity().fingerprint);
  EXPECT_TRUE(link.authenticate(first->identity().token));
  EXPECT_TRUE(link.openAndWait(1, 2));
  first->stop();
  second->stop();
}

}  // namespace
