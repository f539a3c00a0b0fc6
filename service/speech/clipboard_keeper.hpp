#pragma once
// The clipboard outliving a mode that ends. The transcribe mode puts the
// user's clipboard back after Wispr Flow pasted through it, and then this
// process holds it; an X selection (or a Wayland one) lives only as long as
// its owner, so the mode hands it to a keeper before it exits: the program
// again, detached, in its keeping mode (`--keep-clipboard`), which takes the
// clipboard with the same contents and holds it until another program takes
// the clipboard.
#include <map>
#include <optional>
#include <string>

namespace ombrel::speech {

// When this process holds the clipboard, hands it to a keeper (this program
// with `--keep-clipboard`); returns once the keeper holds it, or it failed
// (said in the log).
void handClipboardOver();

// The keeping mode: takes the clipboard with the contents on standard input,
// writes "held" and a line feed on standard output, and returns (an exit
// status) once another program took the clipboard or the display went away.
int keepClipboard();

// How the contents travel to the keeper: for each target its name, a line
// feed, the byte count in decimal, a line feed and the bytes.
std::string encodeClipboard(const std::map<std::string, std::string>& contents);
// None when `bytes` is not such a text.
std::optional<std::map<std::string, std::string>> decodeClipboard(const std::string& bytes);

}  // namespace ombrel::speech
