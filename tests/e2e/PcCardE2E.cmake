# The PC-card modem end to end: the modem control in this process, the PC-card library's socket,
# and quarnel-modemsim --pccard (kernel, driver, card and card modem) as a separate program.
if(TARGET quarnel_control AND TARGET quarnel-modemsim)
    quarnel_add_e2e_test(test_e2e_pccard QT SOURCE PcCardWorkflowTest.cpp MODEMSIM LIBS quarnel_control)
endif()
