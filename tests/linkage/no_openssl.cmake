# Fails when ${BINARY} depends, directly or through its libraries, on
# OpenSSL's libssl.so.3 or libcrypto.so.3.
execute_process(COMMAND ldd ${BINARY} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${BINARY} failed (${rc}): ${err}")
endif()
string(REGEX MATCHALL "[^\n]*lib(ssl|crypto)\\.so\\.3[^\n]*" found "${out}")
if(found)
  message(FATAL_ERROR "${BINARY} loads OpenSSL:\n${found}")
endif()
if(NOT out MATCHES "android/libssl\\.so")
  message(FATAL_ERROR "${BINARY} does not load BoringSSL; ldd says:\n${out}")
endif()
message(STATUS "${BINARY} loads BoringSSL only")
