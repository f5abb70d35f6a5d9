# Helpers that give every target of the project the same shape.

function(koc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# AUTOMOC's incremental rule only depends on the files it saw on its first run, so a header
# added later by the glob would never be scanned for Q_OBJECT (the link then fails on a
# missing vtable). When the globbed list changes, drop the rule's stamp so that it runs again.
function(koc_autogen_tracks_sources target srcs)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  set(old "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old)
  endif()
  if(NOT old STREQUAL "${srcs}")
    file(WRITE ${list_file} "${srcs}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()

# koc_library(<name> [DEPS public...] [PRIVATE_DEPS private...] [EXCLUDE file...])
# One static library from the .cpp/.h files directly inside the calling folder.
# Sources are globbed so that a new file needs no edit here.
function(koc_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(cpp ${srcs})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(cpp)
    add_library(${name} STATIC ${srcs})
    koc_autogen_tracks_sources(${name} "${srcs}")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    koc_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# koc_test(<name> [DEPS libs...] [GUI]) : one GoogleTest executable from the .cpp files of
# the calling folder, registered with CTest. GUI tests get a QGuiApplication (offscreen
# unless QT_QPA_PLATFORM says otherwise), the others a QCoreApplication.
function(koc_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  koc_autogen_tracks_sources(${name} "${srcs}")
  if(A_GUI)
    target_link_libraries(${name} PRIVATE koc_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE koc_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock)
  koc_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Labels are set by a script that ctest reads after the discovered tests: passed through
  # gtest_discover_tests, a list of labels is flattened and every label after the first lost.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};${A_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(koc_tsan_tests ${name})
  endif()
endfunction()
