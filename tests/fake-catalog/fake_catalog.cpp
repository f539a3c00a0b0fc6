/*
 * The constructor makes certificates, binds a loopback socket and starts one accept thread, which
 * gives each connection a thread of its own that answers a single request and closes. Routes,
 * recorded requests and the list of connection threads are shared between the test's thread and
 * the server's, so lock_ guards them. The destructor ends the accept thread first and only then
 * joins the connection threads.
 */
#include "tests/fake-catalog/fake_catalog.hpp"
#include "tests/support/test_certificates.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace ombrel::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

FakeCatalog::FakeCatalog(const fs::path& directory) : tls_(asio::ssl::context::tls_server), acceptor_(context_) {
  fs::path dir = directory / "fake-catalog";
  fs::create_directories(dir);
  auto certificates = makeTestCertificates(dir, "Fake Catalog Test CA");
  caFile_ = certificates.ca;
  tls_.use_certificate_chain_file(certificates.certificate.string());
  tls_.use_private_key_file(certificates.key.string(), asio::ssl::context::pem);

  acceptor_.open(tcp::v4());
  // Port 0 lets the system pick a free port, which is read back below before the accept thread
  // starts.
  acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

FakeCatalog::~FakeCatalog() {
  // Set before the connection below: the accept it completes must find the flag set, or the loop
  // would block again and the join would hang.
  stopping_ = true;
  boost::system::error_code ignored;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(context_);
    poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  }
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  acceptor_.close(ignored);
  // The threads are joined without lock_, because serve() takes it to record a request and a join
  // under it could deadlock. The accept thread has ended by now, so none is added after the swap.
  std::vector<std::thread> connections;
  {
    std::lock_guard guard(lock_);
    connections.swap(connections_);
  }
  for (auto& t : connections)
    if (t.joinable()) t.join();
}

void FakeCatalog::route(const std::string& path, Route route) {
  std::lock_guard guard(lock_);
  routes_[path] = std::move(route);
}

std::vector<std::string> FakeCatalog::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<std::string> FakeCatalog::agents() const {
  std::lock_guard guard(lock_);
  return agents_;
}

void FakeCatalog::acceptLoop() {
  for (;;) {
    tcp::socket socket(context_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    if (stopping_ || error) return;
    std::lock_guard guard(lock_);
    connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void FakeCatalog::serve(tcp::socket socket) {
  boost::system::error_code error;
  // A connection that stays silent must not hold the server's end for ever.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  stream.handshake(asio::ssl::stream_base::server, error);
  // A client that rejects the certificate leaves no trace in requests().
  if (error) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    size_t n = stream.read_some(asio::buffer(buffer), error);
    if (error) return;
    request.append(buffer, n);
  }
  std::string line = request.substr(0, request.find("\r\n"));
  // "GET /a/b HTTP/1.1" gives "/a/b"; a query string stays part of the path that is looked up.
  std::string path = line.substr(line.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string agent;
  // 14 is the length of "\r\nUser-Agent: ". The match is case-sensitive.
  if (auto at = request.find("\r\nUser-Agent: "); at != std::string::npos)
    agent = request.substr(at + 14, request.find("\r\n", at + 14) - at - 14);
  Route route;
  bool found = false;
  {
    std::lock_guard guard(lock_);
    // Both lists grow under one lock, with an empty agent where the header is absent, so equal
    // indexes belong to the same request. Paths without a route are recorded too.
    requests_.push_back(line);
    agents_.push_back(agent);
    if (auto it = routes_.find(path); it != routes_.end()) {
      // A copy, so the answer is sent without holding lock_ and a later route() can't change it
      // midway.
      route = it->second;
      found = true;
    }
  }
  if (!found) {
    route.status = 404;
    route.body = "no such file\n";
  }
  uint64_t size = route.generated ? route.generated : route.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
  if (!route.unsized) head += "Content-Length: " + std::to_string(size) + "\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head), error);
  if (error) return;
  if (route.generated) {
    std::string piece(65536, route.fill);
    for (uint64_t sent = 0; sent < size && !error && !stopping_;) {
      // The last piece is cut to fit: 100000 bytes go out as 65536 and then 34464.
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - sent));
      asio::write(stream, asio::buffer(piece.data(), n), error);
      sent += n;
    }
  } else {
    asio::write(stream, asio::buffer(route.body), error);
  }
  // Sends TLS's close_notify, which lets a client tell the end of an unsized body from a broken
  // connection.
  stream.shutdown(error);
}

}  // namespace ombrel::testing
