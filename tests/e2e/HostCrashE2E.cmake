# quarnel-cli killed while it writes the backup: no truncated backup under the real name.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli)
    quarnel_add_e2e_test(test_e2e_hostcrash SOURCE HostCrashTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_platform util)
endif()
