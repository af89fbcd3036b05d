# Shared helpers for the subsystem folders.

# kavrin_library(<target> [DEPS ...]): one library from every *.cpp of the calling folder.
function(kavrin_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# A listed source that is missing stops the configure with its name: a test that silently lost a file
# would otherwise pass by testing less.
macro(kavrin_existing_sources var target)
  set(_kept)
  foreach(_src ${${var}})
    if(IS_ABSOLUTE ${_src})
      set(_path ${_src})
    else()
      set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    endif()
    if(EXISTS ${_path})
      list(APPEND _kept ${_src})
    else()
      message(FATAL_ERROR "${target}: source ${_src} is missing from ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  set(${var} ${_kept})
endmacro()

# kavrin_test(<target> SOURCES ... [DEPS ...]): a GoogleTest executable registered with CTest.
# Tests run with a private KAVRIN_APPDATA so that nothing outside a temporary folder is written.
function(kavrin_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  kavrin_existing_sources(ARG_SOURCES ${target})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/test_environment.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KAVRIN_APPDATA=${CMAKE_BINARY_DIR}/test-appdata/${target};KAVRIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# kavrin_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target (LLVMFuzzerTestOneInput).
# With KAVRIN_FUZZ (clang) it is a real libFuzzer binary; otherwise it links a small driver that feeds
# seeded random inputs for a fixed number of rounds and runs as an ordinary test.
function(kavrin_fuzz name)
  cmake_parse_arguments(ARG "" "ROUNDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_ROUNDS)
    set(ARG_ROUNDS 20000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(KAVRIN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/standalone_driver.cpp)
    add_test(NAME ${name} COMMAND ${name} ${ARG_ROUNDS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The executable of a QtTest: its sources, the private data folder of tests/test_environment.cpp, Qt Test.
function(kavrin_qtest_executable target sources deps)
  find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
  add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/tests/test_environment.cpp)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE ${deps} Qt6::Test Qt6::Widgets Threads::Threads)
endfunction()

# kavrin_qtest(<target> SOURCES ... [DEPS ...] [TIMEOUT s] [WRAPPER command...]): a QtTest executable
# registered with CTest, run offscreen with a private KAVRIN_APPDATA. WRAPPER runs it through a command
# (a script that provides a real X server, for example) instead. Such tests build the windows without
# installing a translator, so they see the Russian texts of the sources whatever the user's locale;
# only kavrin_language_qtest() tests install one.
function(kavrin_qtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;WRAPPER" ${ARGN})
  kavrin_qtest_executable(${target} "${ARG_SOURCES}" "${ARG_DEPS}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${target} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KAVRIN_APPDATA=${CMAKE_BINARY_DIR}/test-appdata/${target};KAVRIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# kavrin_language_qtest(<target> SOURCES ... DEPS ... CATALOGUE <program>_en.ts): a QtTest of a desktop
# program's language, run twice: <target>_en under LANG=en_US.UTF-8 and <target>_ru under LANG=ru_RU.UTF-8,
# with LC_ALL, LC_MESSAGES and LANGUAGE cleared so that LANG alone decides, as on a user's machine (Qt
# reads these variables itself: the locales need not be generated). KAVRIN_EXPECT_LANGUAGE tells the test
# which language to expect ("en" or "ru"); KAVRIN_CATALOGUE is the path of the program's catalogue.
function(kavrin_language_qtest target)
  cmake_parse_arguments(ARG "" "CATALOGUE" "SOURCES;DEPS" ${ARGN})
  kavrin_qtest_executable(${target} "${ARG_SOURCES}" "${ARG_DEPS};kavrin_l10n")
  target_compile_definitions(${target} PRIVATE KAVRIN_CATALOGUE="${ARG_CATALOGUE}")
  set(appdata ${CMAKE_BINARY_DIR}/test-appdata/${target})
  set(env "QT_QPA_PLATFORM=offscreen;LC_ALL=;LC_MESSAGES=;LANGUAGE=;KAVRIN_APPDATA=${appdata}"
          "XDG_CONFIG_HOME=${appdata}/config;KAVRIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  add_test(NAME ${target}_en COMMAND ${target})
  set_tests_properties(${target}_en PROPERTIES TIMEOUT 120
                       ENVIRONMENT "${env};LANG=en_US.UTF-8;KAVRIN_EXPECT_LANGUAGE=en")
  add_test(NAME ${target}_ru COMMAND ${target})
  set_tests_properties(${target}_ru PROPERTIES TIMEOUT 120
                       ENVIRONMENT "${env};LANG=ru_RU.UTF-8;KAVRIN_EXPECT_LANGUAGE=ru")
endfunction()
