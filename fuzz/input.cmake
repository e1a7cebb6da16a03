# The pad back end's outside input: controls.ini, the Steam Input lists and virtual pad list, the
# scripted and keys files, PS3_PAD_HID_FAKE and its report file, and device reports.
qvra_fuzz_target(fuzz_pad_ini SOURCES fuzz_pad_ini.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_pad_lists SOURCES fuzz_pad_lists.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_pad_script SOURCES fuzz_pad_script.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_pad_hid_fake SOURCES fuzz_pad_hid_fake.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_pad_hid_report SOURCES fuzz_pad_hid_report.cpp LIBS ${QVRA_RUNTIME_LIBS})
