#pragma once
// The process entry: one executable, several modes chosen by the first argument.
namespace ombrel_desktop {

// 0 for a finished mode, 1 for a failed one, 101 when the shell context could
// not be created.
int main(int argc, char** argv);

}  // namespace ombrel_desktop
