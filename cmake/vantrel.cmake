# Helpers shared by the libraries: one static library per directory from src/*.cpp,
# and one test program per library from tests/*_test.cpp.

function(vantrel_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()

# vantrel_floor(<dir> [INTERFACE] [FLOORS <lower floors...>] [LIBS <libraries...>]):
# one floor of the service, vantrel/src/<dir>/, as the target vantrel_<dir>. It is
# built from the directory's *.cpp (a header-only floor is INTERFACE) and links the
# lower floors it names, by directory, and LIBS: nothing else, so that code using a
# floor it does not stand on fails to link. scripts/check_floors.py reads these
# declarations, one per line, and refuses includes of a floor that is not below.
function(vantrel_floor dir)
  cmake_parse_arguments(arg "INTERFACE" "" "FLOORS;LIBS" ${ARGN})
  set(name vantrel_${dir})
  list(TRANSFORM arg_FLOORS PREPEND vantrel_ OUTPUT_VARIABLE floors)
  set(root ${PROJECT_SOURCE_DIR}/vantrel/src)
  if(arg_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${floors} ${arg_LIBS})
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${floors} ${arg_LIBS})
endfunction()

# vantrel_tests(<name> [DIR <dir>] LIBS <libs...>): builds <dir>/*.cpp (default
# tests/) into one program and registers every test case with CTest.
function(vantrel_tests name)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "DIR" "LIBS" ${ARGN})
  if(NOT arg_DIR)
    set(arg_DIR tests)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${arg_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  set_property(GLOBAL APPEND PROPERTY VANTREL_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Optimised, g++ 12 reports overlaps, out-of-bounds accesses and uninitialized
  # reads inside libstdc++ once it inlines a test's string concatenations and tables
  # of cases, where there are none: in test programs the optimiser's warnings stay
  # warnings. The service's own code keeps every warning an error.
  set(optimiser_false_warnings -Wno-error=restrict -Wno-error=array-bounds -Wno-error=maybe-uninitialized
      -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=free-nonheap-object
      -Wno-error=dangling-pointer -Wno-error=use-after-free)
  target_compile_options(${name} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${optimiser_false_warnings}>")
  set(test_env "VANTREL_SHARED_DATA=${PROJECT_SOURCE_DIR}/../shared/data")
  # The CAN bridge's telemetry ports are fixed: the tests that bind them (their
  # names contain "FixedUdpPorts") run one at a time, whichever program they are in.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*FixedUdpPorts*"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "${test_env}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*FixedUdpPorts*"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES RESOURCE_LOCK esp32_udp_ports ENVIRONMENT "${test_env}")
endfunction()
