# quarnel-cli diff and datafile export/build against the simulated modem.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel-modemsim)
    quarnel_add_e2e_test(test_e2e_config_diff SOURCE ConfigDiffTest.cpp CLI MODEMSIM
        LIBS quarnel_modemsim_core quarnel_platform util quarnel_cli_config)
    target_compile_definitions(test_e2e_config_diff PRIVATE QUARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# quarnel-cli line --audit over four simulated ports.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel-modemsim)
    quarnel_add_e2e_test(test_e2e_line_audit SOURCE LineAuditTest.cpp CLI MODEMSIM
        LIBS quarnel_modemsim_core quarnel_platform util quarnel_cli_config)
endif()
