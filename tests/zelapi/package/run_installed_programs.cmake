# Installs each build tree of BUILD_DIRS into one scratch prefix outside the
# system folders (a Qt 5 and a Qt 6 build side by side), then starts each
# installed program from there with no library search path set: the programs
# must find their own installed libraries through their run path, and neither
# build may have overwritten the other's programs, manual page or completion.
# PROGRAMS holds NAME=ARGUMENT pairs; each program runs with its argument.
# ZELS names the installed zel programs, one per build. The lists hold "|"
# between their items.
foreach(list BUILD_DIRS PROGRAMS ZELS)
    string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

foreach(build_dir IN LISTS BUILD_DIRS)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${build_dir} --prefix ${prefix}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installing ${build_dir} into ${prefix} failed:\n${err}")
    endif()
endforeach()

unset(ENV{LD_LIBRARY_PATH})
foreach(entry IN LISTS PROGRAMS)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 argument)
    set(path ${prefix}/${BIN_DIR}/${program})
    execute_process(COMMAND ${path} ${argument}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${path} ${argument} failed (${rc}):\n${out}\n${err}")
    endif()
    if(program MATCHES "^zel(-qt6)?$" AND NOT out MATCHES "^zel [0-9]")
        message(FATAL_ERROR "${path} ${argument} did not name its version:\n${out}")
    endif()
endforeach()

# Each zel links the library of its own Qt build, found in the prefix.
foreach(zel IN LISTS ZELS)
    string(REGEX REPLACE "^zel" "" suffix ${zel})
    execute_process(COMMAND ldd ${prefix}/${BIN_DIR}/zel${suffix} OUTPUT_VARIABLE linked)
    if(NOT linked MATCHES "libzelapi${suffix}\\.so[.0-9]* => ${prefix}/")
        message(FATAL_ERROR "zel${suffix} does not use the prefix's libzelapi${suffix}:\n${linked}")
    endif()
    foreach(file share/man/man1/zel${suffix}.1 share/bash-completion/completions/zel${suffix})
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "${file} is missing from the prefix")
        endif()
    endforeach()
    file(READ ${prefix}/share/bash-completion/completions/zel${suffix} completion)
    if(NOT completion MATCHES "complete -F _zel zel${suffix}\n$")
        message(FATAL_ERROR "the completion zel${suffix} does not complete zel${suffix}")
    endif()
endforeach()
