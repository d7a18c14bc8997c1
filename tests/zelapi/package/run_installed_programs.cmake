# Installs the project into a scratch prefix outside the system folders and
# starts each installed program from there with no library search path set:
# the programs must find the installed libraries through their own run path.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing into ${prefix} failed:\n${err}")
endif()

unset(ENV{LD_LIBRARY_PATH})
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${prefix}/${BIN_DIR}/${program} --version
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${prefix}/${BIN_DIR}/${program} --version failed (${rc}):\n${out}\n${err}")
    endif()
    message("${program}: ${out}")
endforeach()
