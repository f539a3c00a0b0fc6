#include "service/links/bonjour.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <atomic>

#include "common/log.hpp"

namespace ombrel::links {

namespace {

std::atomic<bool> loggedUnavailable{false};

void logUnavailableOnce(const std::string& why) {
  if (loggedUnavailable.exchange(true)) return;
  ombrel::log("Bonjour advertisement unavailable (" + why + "); the relay runs on without it");
}

}  // namespace

struct BonjourAdvertiser::State {
  std::string name;
  std::string type;
  uint16_t port;
  TxtRecord txt;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<State*>(context);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* alternative = avahi_alternative_service_name(self->name.c_str());
      self->name = alternative;
      avahi_free(alternative);
      avahi_entry_group_reset(group);
      self->publish(avahi_entry_group_get_client(group));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      ombrel::log(std::string("Bonjour advertisement failed: ") +
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
  }

  static void onClient(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<State*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        logUnavailableOnce("the Avahi daemon is not running");
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: wait for it to come back.
          self->group = nullptr;
          avahi_client_free(client);
          self->client = nullptr;
          self->connect();
        } else {
          logUnavailableOnce(avahi_strerror(avahi_client_errno(client)));
        }
        break;
    }
  }

  void connect() {
    int error = 0;
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, onClient, this, &error);
    if (!made) {
      logUnavailableOnce(avahi_strerror(error));
      return;
    }
    client = made;
  }

  void publish(AvahiClient* owner) {
    if (!group) {
      group = avahi_entry_group_new(owner, onGroup, this);
      if (!group) {
        logUnavailableOnce(avahi_strerror(avahi_client_errno(owner)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group)) return;
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
    for (;;) {
      int result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                         name.c_str(), type.c_str(), nullptr, nullptr, port, list);
      if (result == AVAHI_ERR_COLLISION) {
        char* alternative = avahi_alternative_service_name(name.c_str());
        name = alternative;
        avahi_free(alternative);
        continue;
      }
      if (result >= 0) result = avahi_entry_group_commit(group);
      if (result < 0) ombrel::log(std::string("Bonjour advertisement failed: ") + avahi_strerror(result));
      break;
    }
    avahi_string_list_free(list);
  }
};

BonjourAdvertiser::BonjourAdvertiser(std::string name, std::string type, uint16_t port, TxtRecord txt)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->type = std::move(type);
  state_->port = port;
  state_->txt = std::move(txt);
  state_->poll = avahi_threaded_poll_new();
  if (!state_->poll) {
    logUnavailableOnce("no event loop");
    return;
  }
  avahi_threaded_poll_lock(state_->poll);
  state_->connect();
  avahi_threaded_poll_unlock(state_->poll);
  avahi_threaded_poll_start(state_->poll);
}

BonjourAdvertiser::~BonjourAdvertiser() {
  if (!state_->poll) return;
  avahi_threaded_poll_stop(state_->poll);
  if (state_->client) avahi_client_free(state_->client);
  avahi_threaded_poll_free(state_->poll);
}

}  // namespace ombrel::links
