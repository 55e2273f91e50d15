# Test executables are found by name, so that adding a test never means
# editing a CMakeLists.txt:
#   tests/<name>_test.cpp            runs on the host, one executable per file;
#   tests/<name>_appliance_test.cpp  runs every test case inside its own fresh
#                                    simulated appliance (see appliance/).
# Helpers shared by the tests of every part live in test-support/.
# vexa_run_in_appliance comes from appliance/CMakeLists.txt, which the top
# level therefore adds before any directory that has tests.
function(vexa_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test-support)
    if(name MATCHES "_appliance_test$")
      vexa_run_in_appliance(${name})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()

# vexa_add_tests for every tests/ folder below root, at any depth, so that a
# unit's tests beside its code are never left out of the build.
function(vexa_add_test_tree root)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*_test.cpp")
  list(FILTER sources INCLUDE REGEX "/tests/[^/]*$")
  set(dirs)
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    list(APPEND dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    vexa_add_tests(${dir} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
