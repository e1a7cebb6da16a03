# The movie libraries' outside input: a movie header through every cellPamf reader call, program
# streams through the demultiplexer's parser and cutters into a fake ES ring, and access units
# through the parameter-set reader and the platform's H.264 decoder into the picture conversions.
qvra_fuzz_target(fuzz_pamf SOURCES fuzz_pamf.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_dmux SOURCES fuzz_dmux.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_h264 SOURCES fuzz_h264.cpp LIBS ${QVRA_RUNTIME_LIBS})
