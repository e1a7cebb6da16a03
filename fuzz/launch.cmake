# The launcher's own path, its command line and the PATH text: the command-line builder and the
# program search on any UTF-16 text.
qvra_fuzz_target(fuzz_launcher_cmdline SOURCES fuzz_launcher_cmdline.cpp LIBS qvra_launcher_cmdline)
