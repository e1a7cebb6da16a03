/*
 * Runs boot_main and hands its result to host_exit.
 */
#include "host/process.h"
#include "src/core/process/boot.h"

int main(int argc, char** argv) { host_exit(boot_main(argc, argv)); }
