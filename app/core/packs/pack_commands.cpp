#include "app/core/packs/pack_commands.hpp"

#include <mutex>

#include "app/core/app_config.hpp"
#include "app/extensions/inventory.hpp"
#include "app/packs/catalog.hpp"
#include "app/packs/manager.hpp"
#include "app/packs/offers.hpp"

namespace ombrel_desktop::macos {

namespace {

// The service connection as the packs manager uses it.
class ConnectionLink : public packs::ServiceLink {
 public:
  explicit ConnectionLink(std::shared_ptr<settings::Client> client) : client_(std::move(client)) {}
  bool quest_connected() override { return client_->quest_connected(); }
  std::optional<std::string> send_pack(uint32_t transfer, const std::string& name, std::span<const uint8_t> bytes,
                                       const std::string& sha256) override {
    return client_->send_pack(transfer, name, bytes, sha256);
  }
  void subscribe_packs(std::function<void(packs::PackEvent)> receiver) override {
    client_->subscribe_packs([receiver = std::move(receiver)](settings::PackEvent event) {
      receiver(event.lost() ? packs::PackEvent::lost() : packs::PackEvent::report(std::move(*event.body)));
    });
  }

 private:
  std::shared_ptr<settings::Client> client_;
};

}  // namespace

void start_packs(Helpers& helpers) {
  std::shared_ptr<packs::ServiceLink> link;
  if (helpers.service_client) link = std::make_shared<ConnectionLink>(helpers.service_client);
  std::weak_ptr<service::Log> log = helpers.log;
  helpers.packs = packs::Manager::start(link, [log](const std::string& text) {
    if (auto shared = log.lock()) shared->push("packs", "app", text);
  });
}

bool open_install_links(const Helpers& helpers, const std::vector<std::string>& urls) {
  bool any = false;
  for (const auto& url : urls) {
    if (url.rfind(std::string(packs::kScheme) + ":", 0) != 0) continue;
    any = true;
    // A refused link is shown by the manager's notice; nothing more here.
    if (helpers.packs) (void)helpers.packs->offer(url);
  }
  return any;
}

}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::picker {

namespace {
std::mutex chooser_lock;
Chooser installed;
}  // namespace

void install_chooser(Chooser chooser) {
  std::lock_guard guard(chooser_lock);
  installed = std::move(chooser);
}

std::variant<std::vector<std::filesystem::path>, std::string> choose(int mode) {
  Chooser chooser;
  {
    std::lock_guard guard(chooser_lock);
    chooser = installed;
  }
  if (!chooser) return std::string("Choosing files needs the desktop app's windows, which aren't open.");
  return chooser(mode);
}

}  // namespace ombrel_desktop::picker

namespace ombrel_desktop::ipc::bodies {

namespace {

const char* const kNoPacks = "Packs aren't available in this mode.";

template <class F>
Answer with_packs(const macos::Helpers& helpers, F&& body) {
  if (!helpers.packs) return Answer::failure(kNoPacks);
  return body(*helpers.packs);
}

Answer nothing_or(std::optional<std::string> error) {
  return error ? Answer::failure(std::move(*error)) : Answer::success();
}

}  // namespace

Answer packs(const Args&, const macos::Helpers& helpers) {
  return with_packs(helpers, [](packs::Manager& m) { return Answer::success(m.view().to_json()); });
}

Answer pack_add(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    std::vector<std::filesystem::path> paths;
    for (const auto& p : args.values.at("paths")) paths.emplace_back(p.get<std::string>());
    m.add(paths);
    return Answer::success();
  });
}

Answer pack_pick(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    bool folder = args.flag("folder");
    auto chosen = picker::choose(folder ? 1 : 0);
    if (auto* error = std::get_if<std::string>(&chosen)) return Answer::failure(*error);
    auto& paths = std::get<std::vector<std::filesystem::path>>(chosen);
    if (!folder) {
      m.add(paths);
    } else if (!paths.empty()) {
      if (auto error = m.link(paths.front())) return Answer::failure(*error);
    }
    return Answer::success(static_cast<uint64_t>(paths.size()));
  });
}

Answer pack_retry(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    m.retry(args.u64("id"));
    return Answer::success();
  });
}

Answer pack_resend(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    m.resend(args.u64("id"));
    return Answer::success();
  });
}

Answer pack_unlink(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    m.unlink(args.u64("id"));
    return Answer::success();
  });
}

Answer pack_dismiss(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    m.dismiss(args.u64("id"));
    return Answer::success();
  });
}

Answer pack_accept_offer(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) { return nothing_or(m.accept_offer(args.u64("id"))); });
}

Answer pack_dismiss_offer(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    m.dismiss_offer(args.u64("id"));
    return Answer::success();
  });
}

Answer catalog_list(const Args& args, const macos::Helpers&) {
  bool local = args.values.at("local").is_boolean() && args.flag("local");
  auto source = catalog::Source::for_build(kIdentifier, local);
  if (auto* error = std::get_if<std::string>(&source)) return Answer::failure(*error);
  auto listing = std::get<catalog::Source>(source).load();
  if (auto* error = std::get_if<std::string>(&listing)) return Answer::failure(*error);
  return Answer::success(std::get<packs::Json>(listing));
}

Answer catalog_offer(const Args& args, const macos::Helpers& helpers) {
  bool local = args.values.at("local").is_boolean() && args.flag("local");
  auto source = catalog::Source::for_build(kIdentifier, local);
  if (auto* error = std::get_if<std::string>(&source)) return Answer::failure(*error);
  return with_packs(helpers, [&](packs::Manager& m) {
    const auto& bytes = args.values.at("bytes");
    std::optional<uint64_t> size = bytes.is_null() ? std::nullopt : std::optional<uint64_t>(bytes.get<uint64_t>());
    return nothing_or(
        std::get<catalog::Source>(source).offer(m, args.str("path"), args.str("sha256"), args.str("name"), size));
  });
}

Answer catalog_thumbnail(const Args& args, const macos::Helpers&) {
  auto source = catalog::Source::for_build(kIdentifier, true);
  if (auto* error = std::get_if<std::string>(&source)) return Answer::failure(*error);
  auto bytes = std::get<catalog::Source>(source).local_thumbnail(args.str("path"));
  if (bytes.index() == 1) return Answer::failure(std::get<1>(bytes));
  return Answer::binary(std::move(std::get<0>(bytes)));
}

Answer catalog_local_available(const Args&, const macos::Helpers&) {
  return Answer::success(std::string(kIdentifier) == catalog::kLocalBuildIdentifier);
}

Answer extension_send_layouts(const Args& args, const macos::Helpers& helpers) {
  return with_packs(helpers, [&](packs::Manager& m) {
    auto folder = extensions::extensions_directory();
    if (!folder) return Answer::failure(folder.error());
    m.add_layout_extension(*folder, args.str("id"));
    return Answer::success();
  });
}

}  // namespace ombrel_desktop::ipc::bodies
