#pragma once
// The pages' extension commands over the extensions library.
#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::ipc {

Answer extensionList(const Args& args, const macos::Helpers& helpers);
Answer extensionRun(const Args& args, const macos::Helpers& helpers);
Answer extensionOpenFolder(const Args& args, const macos::Helpers& helpers);
Answer extensionCreateExample(const Args& args, const macos::Helpers& helpers);
Answer extensionInstall(const Args& args, const macos::Helpers& helpers);
Answer extensionSetEnabled(const Args& args, const macos::Helpers& helpers);
// The file panel in its extension-package mode, then the review of the first
// chosen file: {"path", "package"}, or null when the person cancelled.
Answer extensionPick(const Args& args, const macos::Helpers& helpers);

}  // namespace ombrel_desktop::ipc
