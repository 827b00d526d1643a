# Whole serial workflows against the simulated modem on a pseudo-terminal.
if(TARGET quarnel_modemsim_core)
    quarnel_add_e2e_test(test_e2e_serial QT SOURCE SerialWorkflowTest.cpp
        LIBS quarnel_protocol quarnel_modemsim_core)
endif()
