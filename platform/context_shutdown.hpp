#pragma once
// Tells whether an io_context has begun to shut down.
//
// Asio's channel service abandons its waiting receivers when the context
// shuts down but keeps believing one is waiting, so a send made while the
// context destroys its queued handlers (a reply slot inside a dropped
// request, a queue finished from a destructor) would complete a receiver that
// no longer exists. Channels look here first and drop such sends.
//
// Services shut down in the reverse order of their creation: create this one
// after the first channel of the context (`watchShutdown` right after
// constructing a channel does), and it is down before the channel service
// abandons its receivers and before the scheduler drops its handlers.
#include <boost/asio.hpp>

#include <atomic>

namespace ombrel::platform {

class ContextShutdown : public boost::asio::execution_context::service {
 public:
  using key_type = ContextShutdown;
  static inline boost::asio::execution_context::id id;
  explicit ContextShutdown(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  bool down() const { return down_.load(); }

 private:
  void shutdown() override { down_.store(true); }
  std::atomic<bool> down_{false};
};

inline const ContextShutdown& watchShutdown(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<ContextShutdown>(boost::asio::query(executor, boost::asio::execution::context));
}

}  // namespace ombrel::platform
