# Helpers shared by the module folders.

# ruxo_headers(target folder): an interface target whose include root holds
# src/<folder> and nothing else, so that "<folder>/x.h" resolves for the
# targets that link it and for no other. Each module's library links its own
# headers target PUBLIC; a module sees another's headers only through a link
# to it, and so the build refuses an include against the layering.
function(ruxo_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${root})
endfunction()

# ruxo_module(folder): the module's sources under src/ and its tests.
function(ruxo_module module)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/${module} ${CMAKE_BINARY_DIR}/src/${module})
  if(RUXO_BUILD_TESTS)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/${module} ${CMAKE_BINARY_DIR}/tests/${module})
  endif()
endfunction()

# ruxo_test(NAME name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK lock]
#           [ONE_PROCESS prefix])
# One gtest binary, its cases registered with ctest one by one. Cases that
# hold a RESOURCE_LOCK (fixed ports, say) never run at the same time as
# other cases that hold it. The cases of suites whose names start with an
# ONE_PROCESS prefix run together as the one ctest case NAME.prefix, so that
# a peer that is slow to start serves them all.
function(ruxo_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;ONE_PROCESS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    RUXO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" RUXO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # Its cases are listed through the launcher after the build.
  add_dependencies(${T_NAME} ruxo_test_launcher)
  set(filter)
  if(T_ONE_PROCESS)
    set(filter TEST_FILTER "-${T_ONE_PROCESS}*")
    add_test(NAME ${T_NAME}.${T_ONE_PROCESS} COMMAND ${T_NAME} --gtest_filter=${T_ONE_PROCESS}*)
    set_tests_properties(${T_NAME}.${T_ONE_PROCESS} PROPERTIES LABELS "${labels}" TIMEOUT 900 ${lock})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 ${filter}
    PROPERTIES LABELS "${labels}" TIMEOUT 300 ${lock})
endfunction()
