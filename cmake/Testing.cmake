# lt_add_gtest(NAME <name> SOURCES <files...> [LABELS <labels...>] [TIMEOUT <seconds>] [LIBS <targets...>])
#
# Builds one GoogleTest executable "test_<name>" against the library and registers each of its
# test cases with CTest under the prefix "<name>.", with a per-test timeout (default 60 s) and the
# given labels (for example "unit", "e2e", "concurrency").
include(GoogleTest)

function(lt_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_NAME OR NOT T_SOURCES)
    message(FATAL_ERROR "lt_add_gtest needs NAME and SOURCES")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  set(target test_${T_NAME})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE layered_transport lt_build_flags GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # The discovery script splits a list inside PROPERTIES however it is escaped, so a test with
  # several labels would keep only the first: it gets its first label there, and every label
  # from a CTest include file that runs after the discovered tests have been added.
  set(firstLabel "")
  if(T_LABELS)
    list(GET T_LABELS 0 firstLabel)
  endif()
  set(environment "")
  if(LT_SANITIZER STREQUAL "thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${environment} TIMEOUT ${T_TIMEOUT} LABELS "${firstLabel}")
  list(LENGTH T_LABELS labelCount)
  if(labelCount GREATER 1)
    set(labelsFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labelsFile}"
      "file(GLOB testFiles \"${CMAKE_CURRENT_BINARY_DIR}/${target}?*?_tests.cmake\")\n"
      "list(FILTER testFiles INCLUDE REGEX \"/${target}\\\\[[0-9]+\\\\]_tests\\\\.cmake$\")\n"
      "foreach(testFile \${testFiles})\n"
      "  file(STRINGS \"\${testFile}\" lines REGEX \"^add_test\\\\(\")\n"
      "  foreach(line \${lines})\n"
      "    if(line MATCHES \"^add_test\\\\(\\\\[=\\\\[(.*)\\\\]=\\\\] \")\n"
      "      set_tests_properties(\"\${CMAKE_MATCH_1}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "    endif()\n"
      "  endforeach()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labelsFile}")
  endif()
endfunction()

# Adds every folder below DIR that has a CMakeLists.txt (not looking further below one that has),
# so that each area owns its own list and nobody edits a shared file to add a test or a program.
function(lt_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}")
      if(EXISTS "${child}/CMakeLists.txt")
        add_subdirectory("${child}")
      else()
        lt_add_subdirectories("${child}")
      endif()
    endif()
  endforeach()
endfunction()
