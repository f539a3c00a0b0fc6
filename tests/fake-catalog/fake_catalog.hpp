#pragma once
// A small HTTPS server on 127.0.0.1 for catalog and pack downloads in tests:
// its certificate comes from a CA made for this instance (caFile(), for
// curl's CURL_CA_BUNDLE); each path answers as its route says.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::testing {

class FakeCatalog {
 public:
  struct Route {
    Route(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
    int status = 200;
    std::string body;
    // When set, the body is this many bytes of `fill` instead (sent in pieces).
    uint64_t generated = 0;
    char fill = 'x';
    // Without a Content-Length: the body ends when the connection closes.
    bool unsized = false;
    std::string location;  // a Location header (for redirects)
  };

  explicit FakeCatalog(const std::filesystem::path& directory);
  ~FakeCatalog();

  uint16_t port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path caFile() const { return caFile_; }

  void route(const std::string& path, Route route);
  // Request lines and User-Agent values seen so far.
  std::vector<std::string> requests() const;
  std::vector<std::string> agents() const;

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket socket);

  std::filesystem::path caFile_;
  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_, agents_;
  std::thread acceptor_thread_;
  std::vector<std::thread> connections_;
};

}  // namespace ombrel::testing
