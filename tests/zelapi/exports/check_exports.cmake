# Compares the dynamic symbol tables of the two libraries with the classes
# each must export. Run with -DNM, -DRELEASE, -DDEBUG, -DEXPORTED, -DINTERNAL.

function(defined_symbols library out)
    execute_process(COMMAND ${NM} -DC --defined-only ${library}
        OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${library}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(count_class_symbols lines class out)
    set(count 0)
    foreach(line IN LISTS lines)
        if(line MATCHES "ZelNameSpace::Internal::${class}([^A-Za-z0-9_]|$)")
            math(EXPR count "${count} + 1")
        endif()
    endforeach()
    set(${out} ${count} PARENT_SCOPE)
endfunction()

set(failures "")
defined_symbols(${RELEASE} release)
defined_symbols(${DEBUG} debug)

foreach(class IN LISTS EXPORTED)
    foreach(variant release debug)
        count_class_symbols("${${variant}}" ${class} n)
        if(n EQUAL 0)
            list(APPEND failures "${variant} library exports nothing of ${class}")
        endif()
    endforeach()
endforeach()

foreach(class IN LISTS INTERNAL)
    count_class_symbols("${release}" ${class} n)
    if(NOT n EQUAL 0)
        list(APPEND failures "release library exports ${n} symbols of internal class ${class}")
    endif()
    count_class_symbols("${debug}" ${class} n)
    if(n EQUAL 0)
        list(APPEND failures "debug library does not export internal class ${class}")
    endif()
endforeach()

# Nothing else leaves the release library: every symbol belongs to an
# exported class (the linker's own section markers aside).
string(REPLACE ";" "|" exported_alternatives "${EXPORTED}")
foreach(line IN LISTS release)
    if(line STREQUAL "" OR line MATCHES " (_init|_fini|__bss_start|_edata|_end)$")
        continue()
    endif()
    if(NOT line MATCHES "ZelNameSpace::Internal::(${exported_alternatives})([^A-Za-z0-9_]|$)")
        list(APPEND failures "release library exports a symbol of no exported class: ${line}")
    endif()
endforeach()

if(failures)
    string(REPLACE ";" "\n" report "${failures}")
    message(FATAL_ERROR "${report}")
endif()
message(STATUS "exported symbols match")
