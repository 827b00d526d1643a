# quarnel-cli killed while it writes the backup: no truncated backup under the real name.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli)
    quarnel_add_test(test_e2e_hostcrash SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostCrashTest.cpp
        LIBS quarnel_modemsim_core quarnel_platform util)
    target_compile_definitions(test_e2e_hostcrash PRIVATE QUARNEL_CLI_PROGRAM="$<TARGET_FILE:quarnel-cli>")
    add_dependencies(test_e2e_hostcrash quarnel-cli)
    foreach(t quarnel_sample_images quarnel_sample_datafiles)
        if(TARGET ${t})
            add_dependencies(test_e2e_hostcrash ${t})
        endif()
    endforeach()
endif()
