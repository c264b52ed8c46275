# Helpers shared by the package CMakeLists.txt files.
#
# tavrin_package([NAME n] [DEPS ...] [TEST_DEPS ...] [SOURCES ...] [INTERFACE] [NO_UNITY])
#   Declares the library of the package in the current directory. Its target is
#   named after the directory under src/ ("lib/util" -> tavrin_lib_util). When
#   SOURCES is not given, every *.cpp of the directory that is not a test
#   (*_test.cpp) is compiled. The package's *_test.cpp files form one GoogleTest
#   executable, <target>_test, registered with CTest.

set(TAVRIN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Precompiled headers: two headers (cmake/pch) compiled once each and reused
# by every target, the standard library with {fmt} for libraries and
# programs, the same with GoogleTest and GoogleMock for test programs. All
# targets share one set of compile flags, which a reused header requires.
option(TAVRIN_PCH "Reuse precompiled headers for the standard library, {fmt} and GoogleTest" ON)
# Test programs compile their files in batches as one translation unit each:
# the headers and the template code the files share are compiled once a batch.
option(TAVRIN_UNITY_TESTS "Compile test programs in unity batches" ON)
option(TAVRIN_UNITY_LIBS "Compile libraries in unity batches" ON)
set(TAVRIN_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit")
if(TAVRIN_PCH)
  add_library(tavrin_pch_std STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(tavrin_pch_std PRIVATE fmt::fmt Threads::Threads)
  target_precompile_headers(tavrin_pch_std PRIVATE
                            "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/std.h>")
  if(TAVRIN_BUILD_TESTS)
    add_library(tavrin_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(tavrin_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gmock GTest::gtest)
    target_precompile_headers(tavrin_pch_test PRIVATE
                              "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/test.h>")
  endif()
endif()

# tavrin_compile_setup(target KIND lib|test|program [NO_UNITY]): the
# project's warnings, precompiled header and unity batching for a target that
# compiles sources. NO_UNITY keeps a target of a few heavy files (the web
# platform) one translation unit per file, so they build in parallel.
function(tavrin_compile_setup target)
  cmake_parse_arguments(C "NO_UNITY" "KIND" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS})
  if(TAVRIN_PCH)
    # The header holds {fmt}, so every user compiles with {fmt}'s defines.
    target_link_libraries(${target} PRIVATE fmt::fmt)
    if(C_KIND STREQUAL "test")
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_std)
    endif()
  endif()
  if(NOT C_NO_UNITY AND ((C_KIND STREQUAL "test" AND TAVRIN_UNITY_TESTS) OR (C_KIND STREQUAL "lib" AND TAVRIN_UNITY_LIBS)))
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH})
  endif()
endfunction()
if(TAVRIN_WERROR)
  list(APPEND TAVRIN_WARNINGS -Werror)
endif()

function(tavrin_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/.-]" "_" name "${rel}")
  set(${out} tavrin_${name} PARENT_SCOPE)
endfunction()

function(tavrin_package)
  cmake_parse_arguments(P "INTERFACE;NO_UNITY" "NAME" "DEPS;TEST_DEPS;SOURCES;TEST_SOURCES" ${ARGN})
  set(unity)
  if(P_NO_UNITY)
    set(unity NO_UNITY)
  endif()
  if(P_NAME)
    set(target ${P_NAME})
  else()
    tavrin_target_name(target)
  endif()
  if(NOT P_SOURCES AND NOT P_INTERFACE)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(P_INTERFACE OR NOT P_SOURCES)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  else()
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    tavrin_compile_setup(${target} KIND lib ${unity})
  endif()
  set(TAVRIN_CURRENT_TARGET ${target} PARENT_SCOPE)

  if(TAVRIN_BUILD_TESTS)
    if(NOT P_TEST_SOURCES)
      file(GLOB P_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    endif()
    if(P_TEST_SOURCES)
      add_executable(${target}_test ${P_TEST_SOURCES})
      target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} tavrin_testing GTest::gmock GTest::gtest_main)
      tavrin_compile_setup(${target}_test KIND test)
      gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
                           PROPERTIES ENVIRONMENT "TAVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# tavrin_embed_resources(TARGET t BASE dir FILES f1 f2 ...)
#   Compiles the files into target t; they are read back with
#   tavrin::util::resources::Get("relative/path") (lib/util/resources.h).
#   Paths are relative to BASE.
function(tavrin_embed_resources)
  cmake_parse_arguments(R "" "TARGET;BASE" "FILES" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_resources.cpp)
  set(abs_files)
  foreach(f IN LISTS R_FILES)
    list(APPEND abs_files ${R_BASE}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DBASE=${R_BASE} "-DFILES=${R_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding resources into ${R_TARGET}"
    VERBATIM)
  # A library of its own, linked whole: nothing refers to the registrar by
  # name, so a plain static link would drop it.
  add_library(${R_TARGET}_resources STATIC ${gen})
  target_link_libraries(${R_TARGET}_resources PUBLIC tavrin_lib_util)
  target_link_libraries(${R_TARGET} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${R_TARGET}_resources>")
endfunction()
