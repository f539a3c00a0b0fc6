#pragma once
// The AI agent runner: one long-lived child process (OMBREL_AGENT_BIN, else
// ombrel-agent.js from the resources run by ombrel-runtime or Node.js) shared by every
// client, spoken to in JSON lines over its standard input and output.
//
// Service to child: {"type":"run","id":n,"provider","model","cwd","prompt"
// [,"terminal","terminal_access":{"binary","socket"}]} and {"type":"cancel","id":n}.
// Child to service: {"type":"progress","id":n,"kind","text"},
// {"type":"done","id":n,"summary"} and {"type":"error","id":n,"message"}.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "service/assistant/ai_service.hpp"
#include "service/assistant/terminal_endpoint.hpp"

namespace ombrel::service {

struct AiAgent {
  struct Progress {
    enum class Kind { status, thinking, step };
    Kind kind = Kind::thinking;
    std::string text;
    // {"kind": "status" | "thinking" | "step", "text": text}
    nlohmann::json json() const;
  };

  struct Access {
    std::string binary;
    std::string socket;
  };

  // The service's PATH, the login shell's PATH, then fixed folders; each once.
  static std::vector<std::string> searchPath();
  // The login shell's PATH entries, asked once per process (5 s at most).
  static const std::vector<std::string>& loginShellPath();
  // Runs `shell -l -c` in a process group of its own for its PATH entries;
  // at `limit` the group is killed and nothing is returned.
  static std::vector<std::string> askLoginShell(const std::string& shell, std::chrono::milliseconds limit);
  static std::optional<std::string> which(const std::string& name);

  // The current folder of a terminal's foreground process, asked with
  // terminal.process.get on a short connection of its own (3 s time-outs).
  static std::optional<std::string> workingDirectory(const TerminalEndpoint& endpoint, const std::string& terminal);

  // The desktop app's executable (ombrel-desktop beside `executable`, by
  // default this program) and the terminal service socket.
  static std::optional<Access> terminalAccess(const TerminalEndpoint& endpoint,
                                              std::optional<std::filesystem::path> executable = std::nullopt);
};

class AgentRunner : public std::enable_shared_from_this<AgentRunner> {
 public:
  struct Command {
    std::string executable;
    std::vector<std::string> arguments;
  };

  // The process-wide runner; no child until the first run.
  static std::shared_ptr<AgentRunner> shared();
  static std::shared_ptr<AgentRunner> create();

  // Hands one run to the child and waits for its end. Returns the summary;
  // throws AiService::Failure (runner missing, child error, child exit),
  // AiService::Cancelled when `stop` is requested (the child is told to cancel).
  std::string run(nlohmann::json message, std::function<void(const AiAgent::Progress&)> progress,
                  std::stop_token stop = {});

  // OMBREL_AGENT_BIN when executable, else the agent script of the package
  // (share/ombrel/ombrel-agent.js beside the folder of `executable`, by
  // default this program) run by ombrel-runtime beside the program, else by
  // `node` on the search path. None when the script or a runtime is missing.
  static std::optional<Command> command(std::optional<std::filesystem::path> executable = std::nullopt);

 private:
  struct Waiter;
  struct Child;

  AgentRunner() = default;
  void startLocked();
  void writeLocked(const nlohmann::json& object);
  void cancel(uint64_t id);
  void receive(const std::string& line);
  void exited(const std::shared_ptr<Child>& child, int status);
  void addStderrLine(const std::shared_ptr<Child>& child, std::string line);

  std::mutex lock_;
  std::shared_ptr<Child> process_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::shared_ptr<Waiter>> pending_;
  std::deque<std::string> stderrTail_;
};

}  // namespace ombrel::service
