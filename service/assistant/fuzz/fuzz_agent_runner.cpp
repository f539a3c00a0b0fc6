// What the AI agent runner's child prints, as the service reads it: a child
// (agent_script.hpp) takes one run and prints the input's bytes before the
// first NUL byte on its standard output ("@ID@" is the run's id) and the
// bytes after it on its standard error, then exits. The run ends with its
// summary or a failure for the person, whatever the lines say, and the next
// run starts a new child.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service/assistant/agent_runner.hpp"
#include "service/assistant/fuzz/agent_script.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using namespace ombrel::service;

namespace {

struct Runner {
  fs::path folder;
  std::shared_ptr<AgentRunner> runner;
  Runner() {
        folder = ombrel::testing::fuzzScratchFolder();
    ::setenv("OMBREL_AGENT_BIN", fuzzing::writeAgentScript(folder).c_str(), 1);
    runner = AgentRunner::create();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Runner runner;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  std::ofstream(runner.folder / "agent.out", std::ios::binary | std::ios::trunc) << input.substr(0, split);
  std::ofstream(runner.folder / "agent.err", std::ios::binary | std::ios::trunc)
      << (split == std::string::npos ? std::string() : input.substr(split + 1));
  nlohmann::json message{{"type", "run"}, {"provider", "claude"}, {"model", "claude-sonnet-5-5"},
                         {"cwd", runner.folder.string()}, {"prompt", "list the files"}};
  size_t progress = 0;
  try {
    (void)runner.runner->run(message, [&](const AiAgent::Progress& step) {
      ++progress;
      (void)step.json().dump();
    });
  } catch (const AiService::Failure&) {
  }
  return 0;
}
