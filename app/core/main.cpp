#include "app/core/modes.hpp"

int main(int argc, char** argv) { return ombrel_desktop::main(argc, argv); }
