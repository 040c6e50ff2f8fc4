# The Windows build (cmake/mingw-w64.cmake): what the static third-party
# libraries need from their users, and the tests that only Linux can run.

# Windows 10 APIs (SetThreadDescription, power requests), and no min/max
# macros from <windows.h> in the way of std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)

# Asio is header-only; its prefix holds the headers only.
find_path(VELTRANI_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
include_directories(SYSTEM ${VELTRANI_ASIO_INCLUDE_DIR})
link_libraries(ws2_32 mswsock shell32 bcrypt)

# Static expat and liblzma: their headers must not ask for DLL imports.
set_property(TARGET EXPAT::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
# OpenSSL's random source and certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt crypt32 ws2_32 user32 advapi32)

# Test sources that need what only Linux has here: the python oracles and
# peers, POSIX shell scripts and file modes, network namespaces, TUN, fork.
# The rest of each test program is built and run under wine.
set(VELTRANI_WINDOWS_SKIPPED_TESTS
  platform/tests/platform_test.cpp
  platform/tests/process_test.cpp
  platform/tests/atomic_write_test.cpp
  platform/tests/child_process_test.cpp
  platform/tests/process_wait_test.cpp
  state/tests/paths_test.cpp
  host/tests/tray_icon_test.cpp
  host/tests/autostart_xdg_test.cpp
  host/ui/tests/gtk_loop_test.cpp
  host/ui/tests/lsan_window_system.cpp
  host/tests/console_host_program_test.cpp
  host/tests/console_host_phone_test.cpp
  host/tests/devices_test.cpp
  host/tests/panel_window_test.cpp
  host/tests/real_agent_test.cpp
  host/tests/setup_agent_test.cpp
  host/tests/supervisor_test.cpp
  json/tests/json_oracle_test.cpp
  handlet/tests/plist/plist_oracle_test.cpp
  handlet/tests/rpairing/client_test.cpp
  handlet/tests/rpairing/crypto_test.cpp
  handlet/tests/rpairing/fake_phone_rules_test.cpp
  handlet/tests/rpairing/oracle.cpp
  handlet/tests/rpairing/pair_setup_test.cpp
  handlet/tests/rpairing/pair_verify_test.cpp
  handlet/tests/rpairing/rp_pairing_file_test.cpp
  handlet/tests/rpairing/socket_test.cpp
  handlet/tests/rpairing/srp_test.cpp
  handlet/tests/rpairing/xpc_pair_verify_test.cpp
  handlet/tests/mdns/daemon_test.cpp
  agent/tests/mdns_discovery_link_test.cpp
  host/update/tests/apply_test.cpp
  ddi-extract/tests/memory_peak_test.cpp
  host/update/tests/feed_test.cpp
  # The tray's tests drive shell-script agents and POSIX file modes; only
  # its Windows registry test runs there.
  host/tray/tests/event_loop_test.cpp
  host/tray/tests/lsan_window_system.cpp
  host/tray/tests/panel_handlers_test.cpp
  host/tray/tests/panel_program_test.cpp
  host/tray/tests/startup_test.cpp
  host/tray/tests/tray_program_test.cpp
  host/tray/tests/tray_phone_test.cpp
  host/tray/tests/update_handlers_test.cpp
  host/tray/tests/update_program_test.cpp
  host/tray/tests/wizard_handlers_test.cpp
  host/tray/tests/wizard_program_test.cpp
)

# Drops the skipped files from the list named by `var`.
function(veltrani_windows_filter_tests var)
  set(kept)
  foreach(src ${${var}})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel IN_LIST VELTRANI_WINDOWS_SKIPPED_TESTS)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
