include(GNUInstallDirs)

# zel_install_rpath(TARGET DESTINATION)
# An installed program or plug-in finds the project's libraries relative to
# its own folder, so a prefix outside the system folders (/opt/zelapi) works
# without LD_LIBRARY_PATH. DESTINATION is where the target is installed,
# relative to the prefix.
function(zel_install_rpath target destination)
    file(RELATIVE_PATH to_libraries "/prefix/${destination}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    if(to_libraries STREQUAL "")
        set(run_path "$ORIGIN")
    else()
        set(run_path "$ORIGIN/${to_libraries}")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${run_path}")
endfunction()
