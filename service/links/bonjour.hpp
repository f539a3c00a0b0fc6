#pragma once
// Advertises a service on the local network through the Avahi daemon. When
// the daemon is missing this is logged once per process and nothing else
// happens: callers run on without the advertisement. Registration waits for a
// daemon that appears later and comes back after a daemon restart.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::links {

class BonjourAdvertiser {
 public:
  using TxtRecord = std::vector<std::pair<std::string, std::string>>;

  // type e.g. "_ombrel._tcp", default domain, every interface.
  BonjourAdvertiser(std::string name, std::string type, uint16_t port, TxtRecord txt);
  ~BonjourAdvertiser();
  BonjourAdvertiser(const BonjourAdvertiser&) = delete;
  BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::links
