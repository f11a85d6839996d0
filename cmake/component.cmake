# One static library per component. Sources are picked up by folder so that
# adding a file never means editing a build script: every *.cpp that is not a
# *_test.cpp goes into the library, every *_test.cpp into the folder's test
# program, which CTest runs test by test.

# tarnbeck_library(<target> FOLDERS <dir>... [DEPS <lib>...])
function(tarnbeck_library target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tarnbeck_tests(<name> FOLDER <dir> DEPS <lib>... [PROPERTIES <ctest property> <value>...]
#                [LOCKED <gtest filter> LOCK_NAME <lock>])
# (LOCK_NAME, not RESOURCE_LOCK: a keyword of that name would swallow a
# RESOURCE_LOCK given among the PROPERTIES.)
# Tests matching LOCKED hold the named CTest resource lock, so that tests too
# heavy to run side by side (half a gigabyte of scrypt each) take turns while
# the rest of the program still runs in parallel.
function(tarnbeck_tests name)
  cmake_parse_arguments(ARG "" "FOLDER;LOCKED;LOCK_NAME" "DEPS;PROPERTIES" ${ARGN})
  if(NOT TARNBECK_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${ARG_FOLDER}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE TARNBECK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_LOCKED)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${ARG_LOCKED}" TEST_LIST ${name}_free_tests
      PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_LOCKED}" TEST_LIST ${name}_locked_tests
      PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${ARG_LOCK_NAME} ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
  endif()
endfunction()
