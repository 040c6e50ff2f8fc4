# A configure of the whole project without the pages' font: it fails, saying
# what is missing and how to build without the tray, unless the tray is
# switched off, when it succeeds. Run with -DSOURCE=<project> -DWORK=<folder>
# -DGENERATOR=<generator> -DCXX=<compiler>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(common -S ${SOURCE} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DVELTRANI_NUNITO_PACKAGE=${WORK}/no-such-package)

execute_process(COMMAND ${CMAKE_COMMAND} ${common} -B ${WORK}/with-tray
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a tray build without the font configured:\n${out}${err}")
endif()
foreach(needle "the Nunito npm package" "-DVELTRANI_TRAY=OFF")
  string(FIND "${err}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure step's failure does not say \"${needle}\":\n${err}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} ${common} -B ${WORK}/without-tray -DVELTRANI_TRAY=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a build with the tray switched off did not configure:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
