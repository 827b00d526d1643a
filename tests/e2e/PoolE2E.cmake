# The production line's shared RAD pool: two stations against a PostgreSQL server
# of the test's own, the server restarted and a station killed in the middle.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel_line_pool)
    quarnel_add_e2e_test(test_e2e_pool_line SOURCE PoolLineTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_line_pool quarnel_config quarnel_diskfs quarnel_errors quarnel_platform)
endif()

# The line's random walk on the shared pool, its server stopped and started again.
if(TARGET quarnel_modemsim_core AND TARGET quarnel-cli AND TARGET quarnel_line_pool)
    quarnel_add_e2e_test(test_e2e_pool_line_walk SOURCE LineWalkTest.cpp CLI
        LIBS quarnel_modemsim_core quarnel_line_pool quarnel_config quarnel_diskfs quarnel_errors quarnel_platform)
    target_compile_definitions(test_e2e_pool_line_walk PRIVATE QUARNEL_WALK_WITH_POOL=1)
endif()
