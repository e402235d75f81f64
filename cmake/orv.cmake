# Helpers shared by every directory.

# orv_sources(VAR DIR): the .cpp files of one directory, picked up when added.
function(orv_sources var dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# The known slow tests with their seconds, so that ctest starts them first even where no
# earlier run left its cost data (a fresh clone).
set(ORV_SLOW_TESTS ${CMAKE_CURRENT_LIST_DIR}/slow-tests.cmake)

# orv_test_dir(DIR LIBS...): every test_*.cpp in DIR is one test program, its tests labelled
# by DIR's name (ctest -L host). Tests run with their own fresh namespace (see
# tests/support/testenv.h).
function(orv_test_dir dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(sub ${dir} NAME)
    set(target ${sub}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE orvtestsupport ${ARGN} GTest::gtest)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    # The environment is set once the tests are discovered: a list given in PROPERTIES
    # reaches set_tests_properties split up, and only its first variable would be set.
    set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
    file(WRITE ${envfile} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"ORV_BIN=${CMAKE_BINARY_DIR}/bin;ORV_SOURCE=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=1\" LABELS ${sub})\nendif()\n")
    file(APPEND ${envfile} "set(orv_tests \${${target}_TESTS})\ninclude(${ORV_SLOW_TESTS})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
  endforeach()
endfunction()

# orv_export_list(TARGET LIST): the shared library TARGET exports exactly the names of LIST,
# one a line ('#' begins a comment); a version script made from it hides everything else.
function(orv_export_list target list)
  file(STRINGS ${list} lines)
  set(script "{\n  global:\n")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" name "${line}")
    string(STRIP "${name}" name)
    if(name)
      string(APPEND script "    ${name};\n")
    endif()
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${out} CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${out}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
  set_property(TARGET ${target} PROPERTY ORV_EXPORT_LIST ${list})
endfunction()
