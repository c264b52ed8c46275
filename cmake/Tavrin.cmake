# Helpers shared by the package CMakeLists.txt files.
#
# tavrin_package([NAME n] [DEPS ...] [TEST_DEPS ...] [SOURCES ...] [INTERFACE])
#   Declares the library of the package in the current directory. Its target is
#   named after the directory under src/ ("lib/util" -> tavrin_lib_util). When
#   SOURCES is not given, every *.cpp of the directory that is not a test
#   (*_test.cpp) is compiled. The package's *_test.cpp files form one GoogleTest
#   executable, <target>_test, registered with CTest.

set(TAVRIN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TAVRIN_WERROR)
  list(APPEND TAVRIN_WARNINGS -Werror)
endif()

function(tavrin_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/.-]" "_" name "${rel}")
  set(${out} tavrin_${name} PARENT_SCOPE)
endfunction()

function(tavrin_package)
  cmake_parse_arguments(P "INTERFACE" "NAME" "DEPS;TEST_DEPS;SOURCES;TEST_SOURCES" ${ARGN})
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
    target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS})
  endif()
  set(TAVRIN_CURRENT_TARGET ${target} PARENT_SCOPE)

  if(TAVRIN_BUILD_TESTS)
    if(NOT P_TEST_SOURCES)
      file(GLOB P_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    endif()
    if(P_TEST_SOURCES)
      add_executable(${target}_test ${P_TEST_SOURCES})
      target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} tavrin_testing GTest::gmock GTest::gtest_main)
      target_compile_options(${target}_test PRIVATE ${TAVRIN_WARNINGS})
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
