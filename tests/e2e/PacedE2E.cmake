# Workflows against the simulated modem at the real line rate.
if(TARGET quarnel_modemsim_core)
    quarnel_add_e2e_test(test_e2e_paced QT SOURCE PacedBootTest.cpp
        LIBS quarnel_protocol quarnel_modemsim_core)
endif()
