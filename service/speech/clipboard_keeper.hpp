#pragma once
// The clipboard outliving this process. A dictation through Wispr Flow puts
// the user's clipboard back after Wispr Flow pasted through it, and then this
// process holds it; an X selection (or a Wayland one) lives only as long as
// its owner, so it is handed at once to a keeper: the program again,
// detached, in its keeping mode (`--keep-clipboard`), which takes the
// clipboard with the same contents and holds it until another program takes
// the clipboard. A service that stops, or is killed, loses nothing of it.
#include <map>
#include <optional>
#include <string>

namespace ombrel::speech {

// From now on `handClipboardOver` starts this process's own program as the
// keeper (the service's start-up says so; without it nothing is handed over).
void useThisProgramAsClipboardKeeper();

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
