// A headset's aiRequest frames as one main-port client's AI requests read
// them: the input after its first byte is the frame's body. Cloud AI is
// allowed on the headset when the first byte is odd; consent receipts for
// the three providers are in place unless its second bit is set. Keystroke
// requests go to a local stand-in for the providers' APIs
// (tests/fake-ai), agent runs to a stand-in runner child that reports one
// step and its summary. Every request ends in exactly one answer (aiResult
// or error) within the time limit.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "service/assistant/agent_runner.hpp"
#include "service/assistant/ai_requests.hpp"
#include "service/assistant/fuzz/agent_script.hpp"
#include "tests/fake-ai/fake_ai_server.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using namespace ombrel::service;

namespace {

struct Cloud {
  fs::path folder;
  ombrel::tests::FakeAiServer api;
  std::shared_ptr<AgentRunner> runner;
  Cloud() {
        folder = ombrel::testing::fuzzScratchFolder();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
    for (const char* name : {"OMBREL_ANTHROPIC_API_BASE", "OMBREL_OPENAI_API_BASE", "OMBREL_GEMINI_API_BASE"})
      ::setenv(name, api.base().c_str(), 1);
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) ::setenv(name, "fuzz-key", 1);
    api.setReplyText("[\"ls\", {\"key\": \"Enter\"}]");
    fs::path script = fuzzing::writeAgentScript(folder);
    std::ofstream(folder / "agent.out") << "{\"type\":\"progress\",\"id\":@ID@,\"kind\":\"step\",\"text\":\"ls\"}\n"
                                           "{\"type\":\"done\",\"id\":@ID@,\"summary\":\"Listed the files.\"}\n";
    ::setenv("OMBREL_AGENT_BIN", script.c_str(), 1);
    runner = AgentRunner::create();
    fs::create_directories(folder / "link");
  }
};

struct Answers {
  std::mutex lock;
  std::condition_variable changed;
  int finals = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: agent runs and HTTP threads may still be at work at exit.
  static auto& cloud = *new Cloud();
  if (size == 0) return 0;
  const bool allowed = data[0] & 1;
  const bool consented = !(data[0] & 2);
  for (const char* provider : {"claude", "openai", "gemini"}) {
    fs::path receipt = cloud.folder / "link" / (std::string("ai-sharing-v1-") + provider);
    std::error_code ec;
    if (consented)
      std::ofstream(receipt) << "1712345678";
    else
      fs::remove(receipt, ec);
  }
  auto answers = std::make_shared<Answers>();
  AiRequests::Sender sender;
  sender.send = [answers](uint8_t kind, uint32_t, std::string body) {
    if (nlohmann::json::parse(body, nullptr, false).is_discarded()) std::abort();
    if (kind != AiRequests::aiResultFrame && kind != AiRequests::errorFrame) return;
    std::lock_guard guard(answers->lock);
    ++answers->finals;
    answers->changed.notify_all();
  };
  sender.sendError = [answers](uint32_t, const std::string&) {
    std::lock_guard guard(answers->lock);
    ++answers->finals;
    answers->changed.notify_all();
  };
  auto requests = AiRequests::create(cloud.folder / "link", TerminalEndpoint{(cloud.folder / "none.sock").string()},
                                     sender, cloud.runner);
  requests->request(1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), allowed);
  std::unique_lock guard(answers->lock);
  if (!answers->changed.wait_for(guard, std::chrono::seconds(30), [&] { return answers->finals > 0; })) std::abort();
  return 0;
}
