#pragma once
// Install links of the "ombrel-streamer" scheme reaching the app: the desktop
// entry that makes the app the scheme's handler, and the per-user socket
// through which a second start of the app hands its links to the one running.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace ombrel_desktop::install_links {

// The arguments that are links of the app's scheme.
std::vector<std::string> links_among(const std::vector<std::string>& args);

// Writes the desktop entry for the scheme beside the user's other
// applications and makes it the scheme's default with xdg-mime. Errors are
// noted and otherwise ignored.
void register_handler(const std::filesystem::path& executable, const std::function<void(const std::string&)>& note);

// The socket of the running app in the per-user temporary folder.
std::filesystem::path inbox_path();

// Listens on `path` for links handed over by later starts; each connection
// of the same user gives its lines to `on_links` (on the inbox's thread).
class Inbox {
 public:
  static std::unique_ptr<Inbox> start(const std::filesystem::path& path,
                                      std::function<void(std::vector<std::string>)> on_links);
  ~Inbox();

 private:
  Inbox() = default;
  boost::asio::io_context context_;
  std::thread thread_;
};

// Hands `links` to the running app (none: the app is opened again); false
// when it could not be reached.
bool hand_over(const std::filesystem::path& path, const std::vector<std::string>& links);

}  // namespace ombrel_desktop::install_links
