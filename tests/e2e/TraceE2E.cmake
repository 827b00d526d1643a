# The line trace of a known exchange with the simulated modem on a pseudo-terminal.
if(TARGET quarnel_modemsim_core)
    quarnel_add_e2e_test(test_e2e_trace QT SOURCE LineTraceTest.cpp
        LIBS quarnel_protocol quarnel_modemsim_core)
endif()
