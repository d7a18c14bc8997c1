# Whole-project sanitizer builds, chosen with ZELAPI_SANITIZE.
if(ZELAPI_SANITIZE STREQUAL "address")
    set(zel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
elseif(ZELAPI_SANITIZE STREQUAL "thread")
    set(zel_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZELAPI_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELAPI_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(zel_sanitize_flags)
    add_compile_options(${zel_sanitize_flags} -g)
    add_link_options(${zel_sanitize_flags})
    set(ZELAPI_SANITIZER_ENV
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
        # Qt is not instrumented and its QMutex waits on futexes directly, so
        # ThreadSanitizer cannot see the locks around Qt's own memory traffic
        # (the posted-event queue a thread's finished() goes through, a
        # QThread's wait condition). Accesses that uninstrumented libraries
        # make through intercepted calls are therefore not reported; races
        # in the project's own code still are.
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1")
endif()
