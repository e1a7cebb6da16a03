#include "src/core/process/boot.h"

int main(int argc, char** argv) { return boot_main(argc, argv); }
