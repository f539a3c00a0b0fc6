// Which compositor a connection goes to where WAYLAND_DISPLAY is not set (a
// service started before the compositor said its socket's name): this user's
// compositor sockets in the runtime folder, lowest number first, and where
// none answers an error that says so, said in the log once.
#include "platform/wayland/wayland_connection.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrel::wayland {
namespace {

// A socket file that nothing listens on.
void socketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

TEST(WaylandConnection, WithoutWaylandDisplayTheRuntimeFoldersSocketsAreTried) {
  ombrel::testing::TempDir runtime;
  for (const char* name : {"wayland-10", "wayland-2", "wayland-x", "pipewire-0"}) socketFile(runtime.path() + "/" + name);
  std::ofstream(runtime.path() + "/wayland-2.lock") << "";
  std::ofstream(runtime.path() + "/wayland-3") << "not a socket";
  EXPECT_EQ(Connection::compositorSockets(runtime.path()), (std::vector<std::string>{"wayland-2", "wayland-10", "wayland-x"}));

  // None of them answers: the error and the log say where was looked.
  ombrel::testing::ScopedEnvironment environment({{"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", runtime.path()}});
  const std::string why = "no Wayland compositor answers: WAYLAND_DISPLAY is not set, and " + runtime.path() +
                          " holds no compositor socket that answers";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    try {
      Connection connection;
      ADD_FAILURE() << "connected";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), why);
    }
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  auto at = logged.find("wayland: " + why + " (start the service after the compositor, or give it WAYLAND_DISPLAY)");
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(why, at + why.size()), std::string::npos) << "said twice: " << logged;
}

}  // namespace
}  // namespace ombrel::wayland
