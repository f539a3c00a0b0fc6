#include "service/core/startup.hpp"

int main(int argc, char** argv) { return ombrel::service::runService(argc, argv); }
