#include "speech_catalog.hpp"

#include <fstream>
#include <thread>

#include "common/json_reading.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread_name.hpp"
#include "service/speech/local_model_utterance.hpp"
#include "service/speech/system_utterance.hpp"
#include "service/speech/wispr_flow.hpp"

namespace ombrel::speech {

namespace fs = std::filesystem;

namespace {

fs::path defaultConfigFile() {
  if (auto value = environment("OMBREL_SPEECH_CONFIG_FILE")) return fs::path(*value);
  return applicationSupportDirectory() / "speech-config.json";
}

std::string unknownModel(const std::optional<std::string>& id) { return "Unknown speech model " + id.value_or(""); }

}  // namespace

DesktopSpeechCatalog& DesktopSpeechCatalog::shared() {
  static auto* catalog = new std::shared_ptr<DesktopSpeechCatalog>(std::make_shared<DesktopSpeechCatalog>());
  return **catalog;
}

DesktopSpeechCatalog::DesktopSpeechCatalog(std::optional<fs::path> configFile)
    : activeModelValue(appleSpeechModel()), configFile_(configFile ? *configFile : defaultConfigFile()) {
  std::ifstream in(configFile_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string unread;
  auto read = readJson(text, &unread);
  if (!read) {
    log("speech model: " + configFile_.string() + " is not JSON (" + unread + "); the built-in model stays active");
    return;
  }
  const nlohmann::json& json = *read;
  if (!json.is_object()) return;
  auto id = json.find("active_model");
  if (id == json.end() || !id->is_string()) return;
  const DesktopSpeechModel* model = findSpeechModel(id->get<std::string>());
  if (model && isInstalledOnDisk(*model)) activeModelValue = *model;
}

void DesktopSpeechCatalog::saveConfigLocked() {
  std::error_code ec;
  if (configFile_.has_parent_path()) fs::create_directories(configFile_.parent_path(), ec);
  fs::path temporary = configFile_;
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"active_model", activeModelValue.id}}.dump();
    if (!out) {
      fs::remove(temporary, ec);
      return;
    }
  }
  fs::rename(temporary, configFile_, ec);
  if (ec) fs::remove(temporary, ec);
}

void DesktopSpeechCatalog::notifyStatusChanged(bool throttled) {
  std::function<void()> call;
  {
    std::lock_guard guard(lock);
    auto now = std::chrono::steady_clock::now();
    if (throttled && broadcastYet_ && now - lastBroadcast_ < std::chrono::milliseconds(150)) return;
    lastBroadcast_ = now;
    broadcastYet_ = true;
    call = listener;
  }
  if (call) call();
}

void DesktopSpeechCatalog::preloadSelectedModel() {
  DesktopSpeechModel active;
  {
    std::lock_guard guard(lock);
    active = activeModelValue;
  }
  if (active.builtin) return;
  if (isInstalledOnDisk(active)) {
    startLoad(active);
    return;
  }
  {
    std::lock_guard guard(lock);
    activeModelValue = appleSpeechModel();
    saveConfigLocked();
  }
  notifyStatusChanged(false);
}

void DesktopSpeechCatalog::startLoad(const DesktopSpeechModel& model) {
  auto task = std::make_shared<Task>();
  std::shared_ptr<Task> previous;
  {
    std::lock_guard guard(lock);
    previous = std::move(loadTask_);
    loadTask_ = task;
    jobs_[model.id] = ModelJobState{false, true, 1.0, "loading", std::nullopt};
  }
  if (previous) previous->cancelled = true;
  notifyStatusChanged(false);
  std::thread([self = shared_from_this(), model, task] {
    setThreadName("ombrel.speech-load");
    self->runLoad(model, task);
  }).detach();
}

void DesktopSpeechCatalog::runLoad(DesktopSpeechModel model, std::shared_ptr<Task> task) {
  log("speech model: loading " + model.id + " into memory");
  std::shared_ptr<LoadedBackend> backend;
  std::optional<std::string> failure;
  try {
    auto directory = cacheDirectory(model);
    if (!directory) throw SpeechError::unavailable();
    backend = SpeechPackage::load(model.id, *directory);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (task->cancelled.load()) {
    {
      std::lock_guard guard(lock);
      if (auto job = jobs_.find(model.id); job != jobs_.end() && job->second.loading) jobs_.erase(job);
    }
    notifyStatusChanged(false);
    return;
  }
  if (failure) {
    {
      std::lock_guard guard(lock);
      jobs_[model.id] = ModelJobState{false, false, 0.0, "failed", *failure};
    }
    log("speech model: failed to load " + model.id + ": " + *failure);
    notifyStatusChanged(false);
    return;
  }
  {
    std::lock_guard guard(lock);
    if (activeModelValue == model) {
      loadedBackend_ = std::move(backend);
      loadedModelValue_ = model;
      jobs_.erase(model.id);
    }
  }
  log("speech model: ready (" + model.id + ")");
  notifyStatusChanged(false);
}

std::optional<std::string> DesktopSpeechCatalog::download(const std::optional<std::string>& modelId) {
  const DesktopSpeechModel* model = modelId ? findSpeechModel(*modelId) : nullptr;
  if (!model) return unknownModel(modelId);
  if (model->builtin) return model->name + " is built into Ombrel Desktop and needs no download";
  auto task = std::make_shared<Task>();
  {
    std::lock_guard guard(lock);
    if (downloadTasks_.count(model->id)) return std::nullopt;
    downloadTasks_[model->id] = task;
    jobs_[model->id] = ModelJobState{true, false, 0.0, "downloading", std::nullopt};
  }
  notifyStatusChanged(false);
  std::thread([self = shared_from_this(), model = *model, task] {
    setThreadName("ombrel.speech-download");
    self->runDownload(model, task);
  }).detach();
  return std::nullopt;
}

void DesktopSpeechCatalog::runDownload(DesktopSpeechModel model, std::shared_ptr<Task> task) {
  log("speech model: downloading " + model.id);
  std::weak_ptr<DesktopSpeechCatalog> weak = weak_from_this();
  auto progress = [weak, id = model.id](double fraction, const std::string& step) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock);
      auto previous = self->jobs_.find(id);
      bool loading = previous != self->jobs_.end() && previous->second.loading;
      std::optional<std::string> error = previous != self->jobs_.end() ? previous->second.error : std::nullopt;
      self->jobs_[id] = ModelJobState{true, loading, std::clamp(fraction, 0.0, 1.0), step, error};
    }
    self->notifyStatusChanged(true);
  };
  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    SpeechPackage::download(model.id, *cacheDirectory(model), progress, task->cancelled);
  } catch (const DownloadCancelled&) {
    cancelled = true;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  cancelled = cancelled || task->cancelled.load();
  auto dropTask = [&] {
    auto it = downloadTasks_.find(model.id);
    if (it != downloadTasks_.end() && it->second == task) downloadTasks_.erase(it);
  };
  if (cancelled) {
    {
      std::lock_guard guard(lock);
      dropTask();
      jobs_.erase(model.id);
    }
    log("speech model: cancelled download for " + model.id);
    notifyStatusChanged(false);
    return;
  }
  if (failure) {
    {
      std::lock_guard guard(lock);
      dropTask();
      jobs_[model.id] = ModelJobState{false, false, 0.0, "failed", *failure};
    }
    log("speech model: download failed for " + model.id + ": " + *failure);
    notifyStatusChanged(false);
    return;
  }
  {
    std::lock_guard guard(lock);
    dropTask();
    jobs_[model.id] = ModelJobState{false, false, 1.0, "installed", std::nullopt};
  }
  log("speech model: downloaded " + model.id);
  select(model.id);
}

std::optional<std::string> DesktopSpeechCatalog::cancelDownload(const std::optional<std::string>& modelId) {
  const DesktopSpeechModel* model = modelId ? findSpeechModel(*modelId) : nullptr;
  if (!model) return unknownModel(modelId);
  std::shared_ptr<Task> task;
  {
    std::lock_guard guard(lock);
    if (auto it = downloadTasks_.find(model->id); it != downloadTasks_.end()) {
      task = it->second;
      downloadTasks_.erase(it);
    }
    jobs_.erase(model->id);
  }
  if (task) task->cancelled = true;
  notifyStatusChanged(false);
  return std::nullopt;
}

std::optional<std::string> DesktopSpeechCatalog::select(const std::optional<std::string>& modelId) {
  const DesktopSpeechModel* model = modelId ? findSpeechModel(*modelId) : nullptr;
  if (!model) return unknownModel(modelId);
  if (!model->builtin && !isInstalledOnDisk(*model)) return "Download " + model->name + " before selecting it";
  bool needsLoad = false;
  std::shared_ptr<Task> cancelledLoad;
  {
    std::lock_guard guard(lock);
    activeModelValue = *model;
    saveConfigLocked();
    if (model->builtin) {
      cancelledLoad = std::move(loadTask_);
      loadTask_.reset();
      loadedBackend_.reset();
      loadedModelValue_.reset();
    } else {
      needsLoad = !loadedModelValue_ || !(*loadedModelValue_ == *model);
    }
  }
  if (cancelledLoad) cancelledLoad->cancelled = true;
  notifyStatusChanged(false);
  if (needsLoad) startLoad(*model);
  return std::nullopt;
}

std::optional<std::string> DesktopSpeechCatalog::remove(const std::optional<std::string>& modelId) {
  const DesktopSpeechModel* model = modelId ? findSpeechModel(*modelId) : nullptr;
  if (!model) return unknownModel(modelId);
  if (model->builtin) return model->name + " is built into Ombrel Desktop and cannot be deleted";
  std::shared_ptr<Task> download, load;
  {
    std::lock_guard guard(lock);
    if (auto it = downloadTasks_.find(model->id); it != downloadTasks_.end()) {
      download = it->second;
      downloadTasks_.erase(it);
    }
    jobs_.erase(model->id);
    if (loadedModelValue_ && *loadedModelValue_ == *model) {
      load = std::move(loadTask_);
      loadTask_.reset();
      loadedBackend_.reset();
      loadedModelValue_.reset();
    }
    if (activeModelValue == *model) {
      activeModelValue = appleSpeechModel();
      saveConfigLocked();
    }
  }
  if (download) download->cancelled = true;
  if (load) load->cancelled = true;
  auto directory = cacheDirectory(*model);
  std::error_code ec;
  if (directory && fs::exists(*directory, ec)) {
    fs::remove_all(*directory, ec);
    if (ec) {
      notifyStatusChanged(false);
      return "Could not delete " + model->name + ": " + ec.message();
    }
    log("speech model: deleted " + model->id + " at " + directory->string());
  }
  notifyStatusChanged(false);
  return std::nullopt;
}

bool DesktopSpeechCatalog::isAnyLocalSpeechReady(const std::shared_ptr<SpeechEngine>& appleEngine) {
  {
    std::lock_guard guard(lock);
    if (!activeModelValue.builtin && loadedModelValue_ && *loadedModelValue_ == activeModelValue && loadedBackend_)
      return true;
  }
  return appleEngine && appleEngine->ready();
}

boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> DesktopSpeechCatalog::startLocalUtterance(
    uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> appleEngine,
    UpdateCallback onUpdate) {
  UtteranceStarter starter;
  bool onDevice = false;
  DesktopSpeechModel active;
  {
    std::lock_guard guard(lock);
    starter = testStarter_;
    active = activeModelValue;
    onDevice = !active.builtin && loadedModelValue_ && *loadedModelValue_ == active && loadedBackend_;
  }
  if (starter) co_return starter(id, sampleRate, channels, std::move(onUpdate));
  if (onDevice)
    co_return LocalModelUtterance::start(id, active, sampleRate, channels, std::move(locale), std::move(appleEngine),
                                         shared_from_this(), std::move(onUpdate));
  if (appleEngine && appleEngine->ready())
    co_return Utterance::start(id, std::move(appleEngine), sampleRate, channels, std::move(onUpdate));
  co_return nullptr;
}

std::optional<std::string> DesktopSpeechCatalog::transcribeLoaded(std::span<const float> samples, const std::string&,
                                                                   const std::function<bool()>& skip) {
  std::shared_ptr<LoadedBackend> backend;
  {
    std::lock_guard guard(lock);
    if (!loadedModelValue_ || !(*loadedModelValue_ == activeModelValue) || !loadedBackend_) return std::nullopt;
    backend = loadedBackend_;
  }
  auto text = backend->transcribe(samples, skip);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

void DesktopSpeechCatalog::setUtteranceStarterForTesting(UtteranceStarter starter) {
  std::lock_guard guard(lock);
  testStarter_ = std::move(starter);
}

nlohmann::json DesktopSpeechCatalog::statusSnapshot(const std::shared_ptr<SpeechEngine>& appleEngine,
                                                    const std::string& locale, const fs::path& linkDirectory) {
  DesktopSpeechModel active;
  std::optional<DesktopSpeechModel> loaded;
  std::map<std::string, ModelJobState> jobs;
  {
    std::lock_guard guard(lock);
    active = activeModelValue;
    loaded = loadedModelValue_;
    jobs = jobs_;
  }
  bool appleReady = appleEngine && appleEngine->ready();
  std::string appleLocale = appleEngine ? appleEngine->locale() : locale;
  nlohmann::json models = nlohmann::json::array();
  for (const auto& model : desktopSpeechModels()) {
    auto job = jobs.find(model.id);
    const ModelJobState* state = job != jobs.end() ? &job->second : nullptr;
    bool installed = model.builtin ? appleReady : isInstalledOnDisk(model);
    bool isActive = model == active;
    bool isLoaded = model.builtin ? appleReady : (loaded && *loaded == model);
    std::string phase;
    if (state && state->downloading) phase = state->phase.empty() ? "downloading" : state->phase;
    else if (state && state->loading) phase = "loading";
    else if (state && state->error) phase = "failed";
    else if (isActive && isLoaded) phase = "ready";
    else if (installed) phase = "installed";
    else phase = "available";
    nlohmann::json entry = {{"id", model.id},
                            {"name", model.name},
                            {"family", model.family},
                            {"languages", model.builtin ? "System locale (" + appleLocale + ")" : model.languages},
                            {"size_mb", model.sizeMb},
                            {"detail", model.detail},
                            {"recommended", model.recommended},
                            {"builtin", model.builtin},
                            {"installed", installed},
                            {"active", isActive},
                            {"loaded", isLoaded},
                            {"downloading", state && state->downloading},
                            {"loading", state && state->loading},
                            {"progress", state ? state->progress : installed ? 1.0 : 0.0},
                            {"phase", phase}};
    if (state && state->error) entry["error"] = *state->error;
    models.push_back(std::move(entry));
  }
  nlohmann::json loadedModel = nullptr;
  if (active.builtin) {
    if (appleReady) loadedModel = active.id;
  } else if (loaded) {
    loadedModel = loaded->id;
  }
  return {{"active_model", active.id},
          {"active_model_name", active.name},
          {"loaded_model", loadedModel},
          {"apple_speech_ready", appleReady},
          {"apple_speech_locale", appleLocale},
          {"models", models},
          {"wispr_flow", WisprFlow::status(linkDirectory)}};
}

}  // namespace ombrel::speech
