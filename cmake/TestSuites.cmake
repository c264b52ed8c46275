# tavrin_add_test_suites(target [PREFIX name] [ENVIRONMENT ...] [SPLIT_SUITES suite...]):
# registers a GoogleTest program with CTest. PREFIX registers the program's
# tests once more under "<name>/<package>/...", with their own ENVIRONMENT
# (the server's tests against an optimized build of the server). Neighbouring test suites run
# together in one process, up to 30 cases and 8 suites a CTest test, named
# after its suites ("<package>/<Suite>,<Suite>,...", run as
# --gtest_filter=<Suite>.*:<Suite>.*), so that `ctest -R <Suite>` selects the
# test that runs a suite. The suites named in SPLIT_SUITES get one CTest test
# per test case instead ("<package>/<Suite>.<Case>"): suites of a few long
# cases that share nothing in the process (each starts its own servers),
# which as one test would end a parallel run alone on one processor.
#
# Why not a CTest test per test case, or per suite: every test starts the
# program anew, and a program built with the sanitizers spends a good part of
# a second starting (shadow memory, registering its globals) and checking for
# leaks at its exit. Over the thousand cases that was most of the test run,
# and over the five hundred suites still more than a quarter of it: most
# suites take less than that. A few suites a process keep most of that time
# while CTest still spreads the tests of all programs over the processors.
#
# The suites are listed when CTest reads the tests, from the built program
# (--gtest_list_tests), and the list is kept until the program, this
# registration (SPLIT_SUITES) or the listing script changes. A
# program's main (tavrin_testing_main) exits with status 77 when every test it
# ran was skipped, which CTest shows as skipped rather than passed.
set(TAVRIN_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ListTestSuites.cmake)

function(tavrin_add_test_suites target)
  cmake_parse_arguments(S "" "PREFIX" "ENVIRONMENT;SPLIT_SUITES" ${ARGN})
  file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(stem ${target})
  if(S_PREFIX)
    set(prefix "${S_PREFIX}/${prefix}")
    set(stem ${target}_${S_PREFIX})
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_suites_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TAVRIN_SUITES_PROGRAM \"$<TARGET_FILE:${target}>\")
set(TAVRIN_SUITES_OUT \"${list_file}\")
if(NOT EXISTS \"\${TAVRIN_SUITES_OUT}\" OR \"\${TAVRIN_SUITES_PROGRAM}\" IS_NEWER_THAN \"\${TAVRIN_SUITES_OUT}\"
   OR \"${include_file}\" IS_NEWER_THAN \"\${TAVRIN_SUITES_OUT}\"
   OR \"${TAVRIN_TEST_SUITES_SCRIPT}\" IS_NEWER_THAN \"\${TAVRIN_SUITES_OUT}\")
  set(TAVRIN_SUITES_PREFIX \"${prefix}\")
  set(TAVRIN_SUITES_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(TAVRIN_SUITES_ENVIRONMENT \"${S_ENVIRONMENT}\")
  set(TAVRIN_SUITES_SPLIT \"${S_SPLIT_SUITES}\")
  include(\"${TAVRIN_TEST_SUITES_SCRIPT}\")
endif()
include(\"\${TAVRIN_SUITES_OUT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
