# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# QUIC for the relay probe: ngtcp2 with its GnuTLS crypto.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
if(TAVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

# Asio as the project uses it: header-only, no deprecated names, coroutines on.
add_library(tavik_asio INTERFACE)
target_link_libraries(tavik_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavik_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  # ThreadSanitizer does not model bare fences: not those of Asio's fenced blocks (mutex-based ones it
  # sees), nor the acquire fence after the release decrement of Asio's reference counts (an executor's
  # shared target freed on another thread than the one that let go of it last looks like a race); with
  # std::atomic off, the counts are Boost's acquire-release read-modify-writes.
  $<$<CONFIG:Tsan>:BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC>)
