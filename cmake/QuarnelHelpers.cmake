# quarnel_add_test(<name> SOURCES <files...> LIBS <targets...> [QT] [LINE])
# One GoogleTest executable; QT links the test main that runs a QCoreApplication
# (needed by everything that uses window messages or timers). LINE labels its tests
# `line`: they spend most of their time waiting on a simulated modem's paced line,
# and scripts/test runs them with more at a time than the CPU-bound ones.
function(quarnel_add_test name)
    cmake_parse_arguments(T "QT;LINE" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_QT)
        target_link_libraries(${name} PRIVATE quarnel_test_qtmain ${T_LIBS} GTest::gmock)
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    # Where the generated sample data lives: in the environment of every test (one
    # variable only: the discovered tests' property file splits lists), and compiled
    # in for runs outside ctest.
    target_compile_definitions(${name} PRIVATE QUARNEL_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
        QUARNEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(labels)
    if(T_LINE)
        set(labels LABELS line)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QUARNEL_BUILD_DIR=${PROJECT_BINARY_DIR}" ${labels})
endfunction()

# quarnel_needs_sample_data(<target>)
# The target is built after the generated sample data (boot images, firmware, data
# files) that its runs read.
function(quarnel_needs_sample_data target)
    foreach(t quarnel_sample_images quarnel_sample_datafiles)
        if(TARGET ${t})
            add_dependencies(${target} ${t})
        endif()
    endforeach()
endfunction()

# quarnel_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; only built in the fuzzing configuration. Its seed corpus is
# fuzz/corpus/<name>/ (optional).
function(quarnel_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT QUARNEL_FUZZ)
        return()
    endif()
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
endfunction()
