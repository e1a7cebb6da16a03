# cellHttp's response heads as a server sends them: the head's end, the status line and the
# Content-Length. Seeds: heads with and without a length, a length inside another header.
qvra_fuzz_target(fuzz_http_response SOURCES fuzz_http_response.cpp LIBS ${QVRA_RUNTIME_LIBS})
# cellHttpUtil's texts: URIs parsed and built again, escapes, form encoding, Base64 both ways.
# Seeds: a selector byte for the output size, then the text.
qvra_fuzz_target(fuzz_http_util SOURCES fuzz_http_util.cpp LIBS ${QVRA_RUNTIME_LIBS})
