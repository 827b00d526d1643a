# The PC-card modem end to end: the modem control in this process, the PC-card library's socket,
# and quarnel-modemsim --pccard (kernel, driver, card and card modem) as a separate program.
if(TARGET quarnel_control AND TARGET quarnel-modemsim)
    quarnel_add_test(test_e2e_pccard QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/PcCardWorkflowTest.cpp
        LIBS quarnel_control)
    target_compile_definitions(test_e2e_pccard PRIVATE QUARNEL_E2E_IMAGE_DIR="${CMAKE_BINARY_DIR}/data"
        QUARNEL_MODEMSIM_PROGRAM="$<TARGET_FILE:quarnel-modemsim>")
    add_dependencies(test_e2e_pccard quarnel-modemsim)
    if(TARGET quarnel_sample_images)
        add_dependencies(test_e2e_pccard quarnel_sample_images)
    endif()
endif()
