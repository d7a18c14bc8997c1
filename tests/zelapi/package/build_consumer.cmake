set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed:\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component Unspecified)
if(REFUSE_VERSIONLESS_QT)
    file(GLOB targets_files ${prefix}/lib*/cmake/${PACKAGE}/${PACKAGE}Targets*.cmake)
    foreach(targets_file IN LISTS targets_files)
        file(STRINGS ${targets_file} versionless REGEX "[\";]Qt::")
        if(versionless)
            message(FATAL_ERROR "${targets_file} links versionless Qt targets:\n${versionless}")
        endif()
    endforeach()
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DZELAPI_VARIANT=${VARIANT} -DZELAPI_PACKAGE=${PACKAGE}
    ${CONSUMER_OPTIONS})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
# Nothing listens on port 1 of the loopback address: the GET ends as a
# network failure, through the whole path from start operation to response.
run(${WORK_DIR}/build/consumer http://127.0.0.1:1/properties)
message("${last_output}")
