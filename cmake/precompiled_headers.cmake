# Precompiled headers. Much of the build's time went into parsing the same
# external headers (the standard library, fmt, GoogleTest, Boost.Asio, the
# generated messages, gRPC++) again in every file. Each set below is parsed once
# per build, by a small target of its own, and the targets that use the set reuse
# that one precompiled header. g++ refuses one made with other definitions than
# its headers read (-Winvalid-pch turns that into an error), so each set is made
# with the libraries that give its users their definitions. Only external headers
# go in: editing the project's own headers rebuilds no precompiled header.
#
# Only Debug builds (the tests' builds, where the time goes) use them: at -O3,
# g++ 12 forgets that libstdc++'s code read from a precompiled header is a system
# header's and warns about it (false -Warray-bounds inside std::string).
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

find_package(fmt REQUIRED)
find_package(gRPC CONFIG REQUIRED)

set(pch_std <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <expected>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <span> <stdexcept> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h>)
set(pch_asio <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
set(pch_proto <navigation.pb.h> <routing.pb.h>)
set(pch_gtest <gtest/gtest.h>)
set(pch_grpc <grpcpp/grpcpp.h> <admin.pb.h>)

# vantrel_pch(<set> HEADERS <headers...> LIBS <libraries...> USERS <targets...>):
# the precompiled header <set>, made with the flags that LIBS give, and reused by USERS.
function(vantrel_pch set)
  cmake_parse_arguments(arg "" "" "HEADERS;LIBS;USERS" ${ARGN})
  set(users)
  foreach(user ${arg_USERS})
    if(TARGET ${user})
      list(APPEND users ${user})
    endif()
  endforeach()
  if(NOT users)
    return()
  endif()
  set(name vantrel_pch_${set})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(WRITE ${source} "// the precompiled header ${set} only\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
  foreach(user ${users})
    target_precompile_headers(${user} REUSE_FROM ${name})
  endforeach()
endfunction()

vantrel_pch(std HEADERS ${pch_std} LIBS fmt::fmt
  USERS vantrel_common velmora_routing routing_store vantrel_fixtures vantrel_routing)
vantrel_pch(asio HEADERS ${pch_std} ${pch_asio} LIBS fmt::fmt vantrel_asio
  USERS esp32can_client vantrel_runtime vantrel_vehicle vantrel_telemetry vantrel_admin)
vantrel_pch(proto HEADERS ${pch_std} ${pch_asio} ${pch_proto} LIBS fmt::fmt vantrel_asio vantrel_proto
  USERS vantrel_navigation vantrel_services)
# gRPC++'s headers belong to the gRPC floor alone: the host floor above it has no
# precompiled header, so that it sees no gRPC header it does not include.
vantrel_pch(grpc HEADERS ${pch_std} ${pch_asio} ${pch_proto} ${pch_grpc}
  LIBS fmt::fmt vantrel_asio vantrel_proto gRPC::grpc++
  USERS vantrel_grpc)
vantrel_pch(tests HEADERS ${pch_std} ${pch_gtest} LIBS fmt::fmt GTest::gtest
  USERS vantrel_common_tests velmora_routing_tests routing_store_tests vantrel_routing_tests)
vantrel_pch(asio_tests HEADERS ${pch_std} ${pch_asio} ${pch_gtest} LIBS fmt::fmt vantrel_asio GTest::gtest
  USERS esp32can_client_tests vantrel_runtime_tests vantrel_vehicle_tests vantrel_telemetry_tests vantrel_admin_tests)
vantrel_pch(proto_tests HEADERS ${pch_std} ${pch_asio} ${pch_proto} ${pch_gtest}
  LIBS fmt::fmt vantrel_asio vantrel_proto GTest::gtest
  USERS vantrel_navigation_tests vantrel_services_tests)
vantrel_pch(grpc_tests HEADERS ${pch_std} ${pch_asio} ${pch_proto} ${pch_grpc} ${pch_gtest}
  LIBS fmt::fmt vantrel_asio vantrel_proto_stubs GTest::gtest
  USERS vantrel_grpc_tests vantrel_host_tests)
