# Helpers shared by the package CMakeLists.txt files.
#
# tavrin_package(LAYER layer [NAME n] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [SOURCES ...]
#                [INTERFACE] [NO_UNITY] [TEST_ONLY] [SPLIT_SUITES suite...])
#   Declares the library of the package in the current directory. Its target is
#   named after the directory under src/ ("lib/util" -> tavrin_lib_util). LAYER
#   is one of TAVRIN_LAYERS (cmake/Layers.cmake). When SOURCES is not given,
#   every *.cpp of the directory that is not a test (*_test.cpp) is compiled.
#   The package's *_test.cpp files form one GoogleTest executable,
#   <target>_test, registered with CTest. A TEST_ONLY package is test support:
#   it exists only with TAVRIN_BUILD_TESTS and no other package may link it.
#   SPLIT_SUITES names test suites registered case by case
#   (cmake/TestSuites.cmake).

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

set(TAVRIN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Precompiled headers: two headers (cmake/pch) compiled once each and reused
# by every target, the standard library for libraries and programs, the same
# with GoogleTest and GoogleMock for test programs. All
# targets share one set of compile flags, which a reused header requires.
option(TAVRIN_PCH "Reuse precompiled headers for the standard library and GoogleTest" ON)
# Test programs compile their files in batches as one translation unit each:
# the headers and the template code the files share are compiled once a batch.
option(TAVRIN_UNITY_TESTS "Compile test programs in unity batches" ON)
option(TAVRIN_UNITY_LIBS "Compile libraries in unity batches" ON)
set(TAVRIN_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit of a library")
# Test files share more (GoogleTest's and GoogleMock's templates, the
# fixtures' types): one batch of 16 compiled a third faster than the same
# files in three smaller ones.
set(TAVRIN_UNITY_TEST_BATCH 16 CACHE STRING "Files per unity translation unit of a test program")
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
    # Every target compiles with {fmt}'s defines, whether or not it formats
    # with {fmt}: a reused header needs the same macros in every user.
    target_link_libraries(${target} PRIVATE fmt::fmt)
    if(C_KIND STREQUAL "test")
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_std)
    endif()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND (C_KIND STREQUAL "test" OR TAVRIN_SANITIZE OR TAVRIN_TSAN))
    # A position-dependent test program starts in half the time: a
    # position-independent one built with the sanitizers spends most of its
    # start relocating its data (the server: 3.6 million relocations). A
    # program is linked that way only in a sanitizer build, which tests run and
    # nobody ships (the server's own tests start it dozens of times);
    # every other build keeps it position-independent.
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(NOT C_NO_UNITY AND ((C_KIND STREQUAL "test" AND TAVRIN_UNITY_TESTS) OR (C_KIND STREQUAL "lib" AND TAVRIN_UNITY_LIBS)))
    set(batch ${TAVRIN_UNITY_BATCH})
    if(C_KIND STREQUAL "test")
      set(batch ${TAVRIN_UNITY_TEST_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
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

# tavrin_register_package(target LAYER layer [TEST_ONLY]): records the layer
# of a package's target and its directory, for the layer checks.
function(tavrin_register_package target)
  cmake_parse_arguments(R "TEST_ONLY" "LAYER" "" ${ARGN})
  if(NOT R_LAYER)
    message(FATAL_ERROR "${target}: the package needs LAYER <name>, one of: ${TAVRIN_LAYERS}")
  endif()
  list(FIND TAVRIN_LAYERS ${R_LAYER} index)
  if(index LESS 0)
    message(FATAL_ERROR "${target}: unknown layer \"${R_LAYER}\"; the layers are: ${TAVRIN_LAYERS}")
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES TAVRIN_LAYER ${R_LAYER} TAVRIN_DIR "${dir}"
                                             TAVRIN_TEST_ONLY "${R_TEST_ONLY}")
  set_property(GLOBAL APPEND PROPERTY TAVRIN_PACKAGES ${target})
endfunction()

function(tavrin_package)
  cmake_parse_arguments(P "INTERFACE;NO_UNITY;TEST_ONLY" "NAME;LAYER"
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCES;TEST_SOURCES;SPLIT_SUITES" ${ARGN})
  if(P_TEST_ONLY AND NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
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
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    tavrin_compile_setup(${target} KIND lib ${unity})
  endif()
  set(test_only)
  if(P_TEST_ONLY)
    set(test_only TEST_ONLY)
  endif()
  tavrin_register_package(${target} LAYER "${P_LAYER}" ${test_only})
  set(TAVRIN_CURRENT_TARGET ${target} PARENT_SCOPE)

  if(TAVRIN_BUILD_TESTS)
    if(NOT P_TEST_SOURCES)
      file(GLOB P_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    endif()
    if(P_TEST_SOURCES)
      add_executable(${target}_test ${P_TEST_SOURCES})
      target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} tavrin_testing tavrin_testing_main)
      tavrin_compile_setup(${target}_test KIND test)
      tavrin_add_test_suites(${target}_test ENVIRONMENT "TAVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                             SPLIT_SUITES ${P_SPLIT_SUITES})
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

# tavrin_check_layers(): called once all directories are added. Fails the
# configuration when a package links a package of a higher layer, or when a
# package that is not test support links test support. Test programs are
# exempt; they may link any package and the test support.
function(tavrin_check_layers)
  get_property(packages GLOBAL PROPERTY TAVRIN_PACKAGES)
  set(map "# package directory, layer index, layer, test-only (written by cmake/Tavrin.cmake)\n")
  foreach(target IN LISTS packages)
    get_target_property(layer ${target} TAVRIN_LAYER)
    get_target_property(dir ${target} TAVRIN_DIR)
    get_target_property(test_only ${target} TAVRIN_TEST_ONLY)
    list(FIND TAVRIN_LAYERS ${layer} index)
    if(test_only)
      set(kind test)
    else()
      set(kind prod)
    endif()
    string(APPEND map "${dir} ${index} ${layer} ${kind}\n")
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    set(deps)
    foreach(item IN LISTS direct interface)
      # Generator expressions ($<LINK_ONLY:x>, $<LINK_LIBRARY:...,x>) wrap
      # target names; every project target name starts with tavrin_.
      string(REGEX MATCHALL "tavrin_[A-Za-z0-9_]+" names "${item}")
      list(APPEND deps ${names})
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      if(NOT TARGET ${dep} OR dep STREQUAL target)
        continue()
      endif()
      if(dep STREQUAL "tavrin_testing")
        set(dep_test_only TRUE)
        set(dep_layer "")
      else()
        get_target_property(dep_layer ${dep} TAVRIN_LAYER)
        if(NOT dep_layer)
          continue()  # not a package: generated resources
        endif()
        get_target_property(dep_test_only ${dep} TAVRIN_TEST_ONLY)
      endif()
      if(dep_test_only AND NOT test_only)
        message(FATAL_ERROR "Package ${target} (${dir}) links the test support ${dep}; only tests may")
      endif()
      if(dep_layer)
        list(FIND TAVRIN_LAYERS ${dep_layer} dep_index)
        if(dep_index GREATER index)
          get_target_property(dep_dir ${dep} TAVRIN_DIR)
          message(FATAL_ERROR "Package ${target} (${dir}, layer ${layer}) links ${dep} (${dep_dir}) of the higher "
                              "layer ${dep_layer}; see cmake/Layers.cmake")
        endif()
      endif()
    endforeach()
  endforeach()
  # The map scripts/check-layers reads: the layer of every package directory.
  file(WRITE ${PROJECT_BINARY_DIR}/tavrin-layers.txt "${map}")
  if(TAVRIN_BUILD_TESTS)
    find_program(TAVRIN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
    add_test(NAME layers COMMAND ${TAVRIN_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-layers
                                 ${PROJECT_BINARY_DIR}/tavrin-layers.txt)
  endif()
endfunction()
