// Install links reaching the app: the scheme handler's desktop entry and the
// hand-over of links from a later start to the running app.
#include "app/core/packs/install_links.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <mutex>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::install_links {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;

TEST(InstallLinks, OnlyLinksOfTheSchemeAreTaken) {
  EXPECT_EQ((std::vector<std::string>{"ombrel-streamer://install?x", "ombrel-streamer:install"}),
            links_among({"--port", "7273", "ombrel-streamer://install?x", "https://h", "ombrel-streamer:install"}));
}

TEST(InstallLinks, TheDesktopEntryMakesTheAppTheSchemesHandler) {
  TempDir home;
  std::string data = home.path() + "/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  std::vector<std::string> notes;
  register_handler("/opt/Ombrel \"Desktop\"/ombrel-desktop", [&](const std::string& t) { notes.push_back(t); });
  EXPECT_TRUE(notes.empty()) << notes[0];
  std::ifstream in(data + "/applications/dev.brevant.ombrel.desktop-links.desktop");
  std::string entry((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(std::string::npos, entry.find("Exec=\"/opt/Ombrel \\\\\"Desktop\\\\\"/ombrel-desktop\" %u\n")) << entry;
  EXPECT_NE(std::string::npos, entry.find("MimeType=x-scheme-handler/ombrel-streamer;\n"));
  ChildProcess query({.arguments = {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/ombrel-streamer"},
                      .environment = {{"HOME", home.path()},
                                      {"XDG_DATA_HOME", data},
                                      {"XDG_CONFIG_HOME", home.path() + "/config"}},
                      .pipeStdin = false,
                      .inChild = {}});
  ASSERT_EQ(0, query.waitExit());
  EXPECT_EQ("dev.brevant.ombrel.desktop-links.desktop\n", query.stdoutText());
}

TEST(InstallLinks, ALaterStartHandsItsLinksToTheRunningApp) {
  TempDir dir;
  fs::path socket = fs::path(dir.path()) / "links.sock";
  std::mutex lock;
  std::vector<std::string> received;
  auto inbox = Inbox::start(socket, [&](std::vector<std::string> links) {
    std::lock_guard guard(lock);
    received.insert(received.end(), links.begin(), links.end());
  });
  ASSERT_TRUE(inbox);
  // Only links of the scheme count, whatever else a peer writes.
  ASSERT_TRUE(hand_over(socket, {"ombrel-streamer://install?url=a", "rm -rf /", "ombrel-streamer:install?url=b"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return received.size() == 2;
  }));
  EXPECT_EQ("ombrel-streamer:install?url=b", received[1]);
  inbox.reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(hand_over(socket, {"ombrel-streamer://install"}));
}

// A start that connects and says nothing holds up no other, and is closed
// after a short time.
TEST(InstallLinks, ASilentConnectionHoldsUpNoHandOver) {
  TempDir dir;
  fs::path socket = fs::path(dir.path()) / "links.sock";
  std::mutex lock;
  std::vector<std::string> received;
  auto inbox = Inbox::start(socket, [&](std::vector<std::string> links) {
    std::lock_guard guard(lock);
    received.insert(received.end(), links.begin(), links.end());
  });
  ASSERT_TRUE(inbox);
  boost::asio::io_context context;
  boost::asio::local::stream_protocol::socket silent(context);
  silent.connect(socket.string());
  ASSERT_TRUE(hand_over(socket, {"ombrel-streamer://install?url=a"}));
  ASSERT_TRUE(hand_over(socket, {"ombrel-streamer://install?url=b"}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return received.size() == 2;
  }));
  // The silent one is closed: its read ends.
  auto begin = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  silent.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(boost::asio::error::eof, ec);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

}  // namespace
}  // namespace ombrel_desktop::install_links
