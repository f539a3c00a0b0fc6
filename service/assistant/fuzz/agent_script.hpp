#pragma once
// A stand-in for the AI agent runner's child, for the fuzz targets: a shell
// script that reads the run line, then prints the file "<script>.out" to its
// standard output with "@ID@" replaced by the run's id, and "<script>.err"
// to its standard error, and exits.
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrel::service::fuzzing {

inline std::filesystem::path writeAgentScript(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::path script = folder / "agent";
  std::ofstream(script) << "#!/bin/sh\n"
                           "IFS= read -r line\n"
                           "id=$(printf '%s\\n' \"$line\" | sed -n 's/.*\"id\":\\([0-9][0-9]*\\).*/\\1/p')\n"
                           "sed \"s/@ID@/$id/g\" \"$0.out\"\n"
                           "cat \"$0.err\" >&2\n";
  std::ofstream(folder / "agent.out");
  std::ofstream(folder / "agent.err");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace ombrel::service::fuzzing
