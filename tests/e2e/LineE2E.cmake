# The production line: quarnel-cli line serving several simulated ports, modems put
# on and taken away, the line killed at random moments.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli)
    quarnel_add_e2e_test(test_e2e_line SOURCE ProductionLineTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_cli_line quarnel_config quarnel_diskfs quarnel_errors quarnel_platform)
endif()
