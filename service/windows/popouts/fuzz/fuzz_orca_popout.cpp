// An Orca chat dragged towards the headset, as the popouts read it. The first
// byte picks what the rest is: 0, the Orca extension's answer about a chat,
// read for its launch destination; 1, an Orca window and a press on it
// (scripted_desktop.hpp), whose chat is found in the web content's element
// tree (a tab of the tab strip or an agent row) and whose Projects sidebar is
// found and measured; 2, an element's DOM identifier read for its worktree.
// What reaches the headset is safe text of its bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/windows/popouts/fuzz/scripted_desktop.hpp"
#include "service/windows/popouts/orca_projects.hpp"
#include "service/windows/popouts/orca_tab_popout.hpp"

using namespace ombrel::popouts;

namespace {

void destination(const OrcaTabPopout& chat, const std::string& answer) {
  try {
    auto found = chat.resolve(fuzzing::AnsweringExtensions(answer));
    if (found && (!safeText(found->session, kMaxIdentifierBytes) || !safeText(found->title, kMaxTitleBytes)))
      std::abort();
  } catch (const std::runtime_error&) {
    // An answer that is not JSON.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      OrcaTabPopout chat{fuzzing::kPid, "build", std::string("build"), std::string("abc::main")};
      destination(chat, std::string(rest));
      return 0;
    }
    case 1: {
      auto press = fuzzing::readPress(rest, kOrcaBundle);
      if (!press) return 0;
      auto hit = OrcaTabPopout::hit(*press->accessibility, press->point, fuzzing::kPid);
      if (hit.chat) destination(*hit.chat, R"({"session_id":"s-1","title":"build"})");
      if (auto projects = OrcaProjects::find(*press->accessibility, fuzzing::kPid, press->bounds))
        (void)projects->bounds(press->bounds);
      return 0;
    }
    default:
      if (auto worktree = OrcaTabPopout::worktreeID(std::string(rest)); worktree && !safeText(*worktree, kMaxIdentifierBytes))
        std::abort();
      return 0;
  }
}
