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

# The same audit on a batch of the shared pool (a PostgreSQL server of the test's own).
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel-modemsim AND TARGET quarnel_line_pool)
    quarnel_add_e2e_test(test_e2e_line_audit_pool SOURCE LineAuditTest.cpp CLI MODEMSIM
        LIBS quarnel_modemsim_core quarnel_platform util quarnel_cli_config quarnel_line_pool)
    target_compile_definitions(test_e2e_line_audit_pool PRIVATE QUARNEL_AUDIT_WITH_POOL=1)
endif()
