# quarnel-cli run as its own process against the simulated modem.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel-modemsim)
    quarnel_add_test(test_e2e_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/CliFrontEndTest.cpp
        LIBS quarnel_modemsim_core quarnel_platform util Qt6::Core)
    target_compile_definitions(test_e2e_cli PRIVATE QUARNEL_CLI_PROGRAM="$<TARGET_FILE:quarnel-cli>"
        QUARNEL_MODEMSIM_PROGRAM="$<TARGET_FILE:quarnel-modemsim>")
    add_dependencies(test_e2e_cli quarnel-cli quarnel-modemsim)
    foreach(t quarnel_sample_images quarnel_sample_datafiles)
        if(TARGET ${t})
            add_dependencies(test_e2e_cli ${t})
        endif()
    endforeach()
endif()
