# Helpers shared by the libraries: one static library per directory from src/*.cpp,
# and one test program per library from tests/*_test.cpp.

# A library still being written may have no sources yet: give it an empty unit.
function(vantrel_nonempty_sources name var)
  if(NOT ${var})
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(${var} ${stub} PARENT_SCOPE)
  endif()
endfunction()

function(vantrel_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  vantrel_nonempty_sources(${name} sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()

# vantrel_tests(<name> LIBS <libs...>): builds tests/*_test.cpp into one program
# and registers every test case with CTest.
function(vantrel_tests name)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "VANTREL_SHARED_DATA=${PROJECT_SOURCE_DIR}/../shared/data;VANTREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
