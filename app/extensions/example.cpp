// The example folder extension and opening the extensions folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>

#include <cerrno>
#include <fstream>

#include "app/extensions/api_declarations.hpp"
#include "app/extensions/inventory.hpp"

extern char** environ;

namespace ombrel_desktop::extensions {

namespace fs = std::filesystem;

namespace {

Result<void> create_parents(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure(ec.message());
  return {};
}

Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failure(system_text(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return failure(system_text(errno ? errno : EIO));
  return {};
}

constexpr std::string_view kTsconfig = R"({
  "compilerOptions": {
    "target": "ESNext",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "strict": true,
    "noEmit": true
  }
}
)";

constexpr std::string_view kStatus = R"(import { quest } from "ombrel";

console.log(JSON.stringify(quest.getState(), null, 2));
)";

constexpr std::string_view kTheme = R"(import { quest } from "ombrel";

quest.setAppearance({ terminalTheme: "tokyo-night" });
console.log("Requested Tokyo Night on Quest.");
)";

constexpr std::string_view kManifest = R"({
  "apiVersion": 1,
  "name": "Quest Appearance",
  "commands": [
    { "id": "status", "title": "Show Quest status", "entry": "status.ts" },
    { "id": "theme", "title": "Set Tokyo Night theme", "entry": "theme.ts" }
  ]
}
)";

}  // namespace

Result<void> create_example(const fs::path& extensions) {
  if (auto made = create_parents(extensions); !made) return made;
  fs::path folder = extensions / "quest-appearance";
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno == EEXIST) return failure("The quest-appearance example folder already exists.");
    return failure(system_text(errno));
  }
  const std::pair<const char*, std::string_view> files[] = {{"ombrel.d.ts", kApiDeclarations},
                                                             {"tsconfig.json", kTsconfig},
                                                             {"status.ts", kStatus},
                                                             {"theme.ts", kTheme},
                                                             {"ombrel-extension.json", kManifest}};
  for (const auto& [name, text] : files)
    if (auto written = write_file(folder / name, text); !written) return written;
  return {};
}

Result<void> open_folder(const fs::path& extensions) {
  if (auto made = create_parents(extensions); !made) return made;
  std::string folder = extensions.string();
  char* argv[] = {const_cast<char*>("xdg-open"), folder.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return failure(system_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return failure(system_text(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure("Couldn't open the Extensions folder.");
  return {};
}

}  // namespace ombrel_desktop::extensions
