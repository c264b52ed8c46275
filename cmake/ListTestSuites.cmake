# Run by CTest (see TestSuites.cmake): lists the suites of the program
# TAVRIN_SUITES_PROGRAM and writes the add_test calls for them to
# TAVRIN_SUITES_OUT. Suites and tests named DISABLED_* are not run, as
# GoogleTest itself does not run them.
execute_process(COMMAND "${TAVRIN_SUITES_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${TAVRIN_SUITES_DIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TAVRIN_SUITES_PROGRAM} failed (${status}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    # "Suite." or "Prefix/Suite/0.  # TypeParam = int"
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND suite)
    set(test "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "^DISABLED_")
      # A split suite (SPLIT_SUITES, by its name without an instantiation
      # prefix) enters each of its cases.
      string(REGEX REPLACE "^[^/]+/" "" bare "${suite}")
      string(REGEX REPLACE "/[0-9]+$" "" bare "${bare}")
      list(FIND TAVRIN_SUITES_SPLIT "${bare}" split)  # (CTest reads this without IN_LIST)
      if(split GREATER -1)
        list(APPEND suites "${suite}.${test}")
      else()
        list(APPEND suites "${suite}")
      endif()
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(script "# Written by cmake/ListTestSuites.cmake from ${TAVRIN_SUITES_PROGRAM}\n")
foreach(suite IN LISTS suites)
  set(name "${TAVRIN_SUITES_PREFIX}/${suite}")
  if(suite MATCHES "\\.")
    set(filter "${suite}")  # one case of a split suite
  else()
    set(filter "${suite}.*")
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${TAVRIN_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TAVRIN_SUITES_DIR}]==]"
                       " SKIP_RETURN_CODE 77")
  if(TAVRIN_SUITES_ENVIRONMENT)
    string(APPEND script " ENVIRONMENT [==[${TAVRIN_SUITES_ENVIRONMENT}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
if(NOT suites)
  message(WARNING "${TAVRIN_SUITES_PROGRAM} has no tests to run")
endif()
file(WRITE "${TAVRIN_SUITES_OUT}" "${script}")
