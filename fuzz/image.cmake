# The image decoders' libraries fed any file from a guest buffer. Seeds: small GIF, JPEG and PNG
# files, each behind its library byte and colour-space byte.
qvra_fuzz_target(fuzz_image_dec SOURCES fuzz_image_dec.cpp LIBS ${QVRA_RUNTIME_LIBS})
