# The production line: quarnel-cli line serving several simulated ports, modems put
# on and taken away, the line killed at random moments.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli)
    quarnel_add_e2e_test(test_e2e_line SOURCE ProductionLineTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_line quarnel_config quarnel_diskfs quarnel_errors quarnel_platform)
endif()

# The line under a seeded random walk of workshop events, checked by an oracle after
# every step (a short walk here; scripts/soak-line runs long ones).
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli)
    quarnel_add_e2e_test(test_e2e_line_walk SOURCE LineWalkTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_line quarnel_config quarnel_diskfs quarnel_errors quarnel_platform)
endif()
