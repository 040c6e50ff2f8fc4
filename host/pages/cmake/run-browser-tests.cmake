# Runs the page tests with node's test runner:
# cmake -DNODE=<node> -DCHROMIUM=<browser> -DPAGES=<pages folder> -DASSETS=<built assets>
#       -DOUT=<screenshot folder> -P run-browser-tests.cmake
# Without node, the browser or node_modules the tests cannot run: that is a
# skip (ctest matches the message), not a pass.
set(missing)
if(NOT NODE OR NOT EXISTS "${NODE}")
  list(APPEND missing "node")
endif()
if(NOT EXISTS "${CHROMIUM}")
  list(APPEND missing "${CHROMIUM} (Debian's chromium)")
endif()
if(NOT EXISTS "${PAGES}/node_modules/playwright-core/package.json")
  list(APPEND missing "playwright-core (npm ci in ${PAGES})")
endif()
if(missing)
  list(JOIN missing ", " text)
  message("tray pages browser tests skipped: missing ${text}; `scripts/dev setup` installs them")
  return()
endif()
foreach(asset brand-mark.png location-hint.png nunito.ttf)
  if(NOT EXISTS "${ASSETS}/${asset}")
    message(FATAL_ERROR "${ASSETS}/${asset} is missing: build the target veltrani_tray_pages first")
  endif()
endforeach()

file(GLOB tests "${PAGES}/tests/*.test.mjs")
set(ENV{VELTRANI_CHROMIUM} "${CHROMIUM}")
set(ENV{VELTRANI_PAGES_DIR} "${PAGES}")
set(ENV{VELTRANI_PAGES_ASSETS} "${ASSETS}")
set(ENV{VELTRANI_PAGES_SCREENSHOTS} "${OUT}")
execute_process(COMMAND "${NODE}" --test --test-concurrency=1 --test-timeout=300000 ${tests}
  WORKING_DIRECTORY "${PAGES}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page tests failed (${rc})")
endif()
