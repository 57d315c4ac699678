# TLS and crypto come from BoringSSL (Debian's android-libboringssl-dev): it
# can speak the browser's ClientHello (GREASE, extension permutation, ALPS,
# certificate compression), which OpenSSL cannot. It exports the same
# unversioned symbol names as OpenSSL, so no binary may load both: nothing in
# this project links OpenSSL or a library built on it.
#
# Defines BoringSSL::Crypto and BoringSSL::SSL. Their include folder comes
# before the system one, so <openssl/...> means BoringSSL's headers for every
# target that links them (Asio's TLS layer included).
set(_boringssl_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_path(BORINGSSL_INCLUDE_DIR openssl/is_boringssl.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_CRYPTO_LIBRARY crypto PATHS ${_boringssl_libdir} NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_SSL_LIBRARY ssl PATHS ${_boringssl_libdir} NO_DEFAULT_PATH REQUIRED)

add_library(BoringSSL::Crypto SHARED IMPORTED)
set_target_properties(BoringSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_CRYPTO_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR})
add_library(BoringSSL::SSL SHARED IMPORTED)
set_target_properties(BoringSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_SSL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES BoringSSL::Crypto)
