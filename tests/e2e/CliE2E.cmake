# quarnel-cli run as its own process against the simulated modem.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel-modemsim)
    quarnel_add_e2e_test(test_e2e_cli SOURCE CliFrontEndTest.cpp CLI MODEMSIM
        LIBS quarnel_modemsim_core quarnel_platform util Qt6::Core)
endif()
