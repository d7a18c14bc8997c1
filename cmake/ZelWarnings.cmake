# Warnings every target of the project is built with.
function(zel_enable_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
