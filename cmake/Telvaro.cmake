# Project-wide compiler settings and helpers shared by every folder.

add_library(telvaro_warnings INTERFACE)
target_compile_options(telvaro_warnings INTERFACE
    -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wformat=2 -Wformat-security -Wnon-virtual-dtor
    $<$<BOOL:${TELVARO_WERROR}>:-Werror>)

if(TELVARO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# telvaro_library(NAME SOURCES ... [PUBLIC_INCLUDE dir] [LIBS ...] [QT])
# A static library with the project's warnings; folders link what they need on top. Its public headers
# live under PUBLIC_INCLUDE (default: the folder's include/ when it exists), laid out by folder path
# (include/telvaro/<folder path>/...). QT turns on AUTOMOC and AUTOUIC for Qt classes and forms.
# Every library is also reachable as telvaro::<name without its telvaro_ prefix>.
function(telvaro_library name)
    cmake_parse_arguments(ARG "QT" "PUBLIC_INCLUDE" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE telvaro_warnings PUBLIC ${ARG_LIBS})
    if(ARG_PUBLIC_INCLUDE)
        target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
    elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    if(ARG_QT)
        set_target_properties(${name} PROPERTIES AUTOMOC ON AUTOUIC ON)
    endif()
    string(REGEX REPLACE "^telvaro_" "" short ${name})
    add_library(telvaro::${short} ALIAS ${name})
endfunction()

# telvaro_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [FIXTURES ...] [WHOLE] [TIMEOUT s]
#              [QT_APP WIDGETS|GUI|CORE [OWN_MAIN]])
# A GoogleTest program. By default CTest runs its cases one by one; WHOLE runs the program as one
# CTest test, for programs whose cases share an expensive set-up (a sound server, a SIP proxy).
# The program sees TELVARO_SOURCE_DIR and TELVARO_BINARY_DIR as compile-time strings, and runs with
# HOME, the XDG folders and TMPDIR in a temporary folder of its own (testkit/src/test_home.cpp).
# QT_APP gives it a main() that owns a QApplication (WIDGETS), QGuiApplication (GUI) or
# QCoreApplication (CORE) for the whole run, off screen unless QT_QPA_PLATFORM says otherwise
# (testkit/src/qt_main.cpp); work before and after the object is made goes in testkit::AddAppHooks.
# With OWN_MAIN the program's main() prepares the process and ends in testkit::RunTests.
function(telvaro_test name)
    cmake_parse_arguments(ARG "WHOLE;OWN_MAIN" "TIMEOUT;QT_APP" "SOURCES;LIBS;LABELS;FIXTURES"
                          ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    # The keyring session holds main() and runs the cases with the kit's runner.
    if(ARG_QT_APP MATCHES "^(WIDGETS|GUI|CORE)$")
        string(TOLOWER ${ARG_QT_APP} kind)
        target_link_libraries(${name} PRIVATE telvaro_testkit_run_${kind})
        if(NOT ARG_OWN_MAIN AND NOT "telvaro_testkit_keyring" IN_LIST ARG_LIBS)
            target_link_libraries(${name} PRIVATE telvaro_testkit_main)
        endif()
    elseif(ARG_QT_APP)
        message(FATAL_ERROR
                "telvaro_test(${name}): QT_APP is WIDGETS, GUI or CORE, not ${ARG_QT_APP}")
    elseif("telvaro_testkit_keyring" IN_LIST ARG_LIBS)
        target_link_libraries(${name} PRIVATE telvaro_testkit_run_plain)
    endif()
    target_link_libraries(${name} PRIVATE telvaro_warnings GTest::gtest GTest::gtest_main
                                          GTest::gmock telvaro_test_home ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE TELVARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TELVARO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props "")
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_FIXTURES)
        list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
    if(ARG_TIMEOUT)
        list(APPEND props TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_WHOLE)
        add_test(NAME ${name} COMMAND ${name})
        if(props)
            set_tests_properties(${name} PROPERTIES ${props})
        endif()
    else()
        if(props)
            gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                                 PROPERTIES ${props})
        else()
            gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
        endif()
    endif()
endfunction()
