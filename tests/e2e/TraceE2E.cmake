# The line trace of a known exchange with the simulated modem on a pseudo-terminal.
if(TARGET quarnel_modemsim_core)
    quarnel_add_test(test_e2e_trace QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/LineTraceTest.cpp
        LIBS quarnel_protocol quarnel_modemsim_core)
    target_compile_definitions(test_e2e_trace PRIVATE QUARNEL_E2E_IMAGE_DIR="${CMAKE_BINARY_DIR}/data")
    if(TARGET quarnel_sample_images)
        add_dependencies(test_e2e_trace quarnel_sample_images)
    endif()
endif()
