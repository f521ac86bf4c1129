# Build helpers shared by every folder.

# GoogleTest is built from Debian's source package so that the 32-bit and the
# sanitizer builds get a matching copy.
macro(kyvel_use_gtest)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
endmacro()

# kyvel_library(name [LIBS ...]): a static library of every source in the
# calling folder.
function(kyvel_library name)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${K_LIBS})
endfunction()

# The exit code of a lab test that cannot run (not root); ctest shows such a
# test as skipped, not as passed.
set(KYVEL_LAB_SKIP_CODE 77)

# kyvel_tests(label LIBS ...): one test program per *_test.cpp in the calling
# folder. Tests named *_labtest.cpp need root and namespaces, carry the "lab"
# label and skip (KYVEL_LAB_SKIP_CODE) without root.
function(kyvel_tests label)
  cmake_parse_arguments(K "" "TIMEOUT" "LIBS;EXTRA_SOURCES" ${ARGN})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 120)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_labtest.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${label}_${name})
    add_executable(${exe} ${src} ${K_EXTRA_SOURCES})
    if(name MATCHES "_labtest$")
      if(NOT TARGET kyvel_lab_main)
        add_library(kyvel_lab_main STATIC ${CMAKE_SOURCE_DIR}/tests/lab/LabMain.cpp)
        target_link_libraries(kyvel_lab_main PUBLIC gtest)
        target_compile_definitions(kyvel_lab_main PRIVATE KYVEL_LAB_SKIP_CODE=${KYVEL_LAB_SKIP_CODE})
      endif()
      set(main kyvel_lab_main)
    else()
      set(main gtest_main)
    endif()
    target_link_libraries(${exe} PRIVATE ${K_LIBS} gtest ${main} Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      KYVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KYVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(labels ${label})
    if(name MATCHES "_labtest$")
      list(APPEND labels lab)
    endif()
    # "// LABELS: a b" adds labels (tsan: also run in the ThreadSanitizer
    # build); "// TIMEOUT: n" sets the time-out in seconds.
    set(timeout ${K_TIMEOUT})
    file(STRINGS ${src} extra REGEX "^// LABELS:")
    if(extra)
      string(REPLACE "// LABELS:" "" extra "${extra}")
      separate_arguments(extra)
      list(APPEND labels ${extra})
    endif()
    file(STRINGS ${src} tline REGEX "^// TIMEOUT:")
    if(tline)
      string(REGEX REPLACE "^// TIMEOUT: *([0-9]+).*" "\\1" timeout "${tline}")
    endif()
    # Instrumented and emulated builds run several times slower; the limit is
    # there to catch hangs, not to time the code.
    if(KYVEL_SANITIZE OR KYVEL_TSAN OR KYVEL_M32_EMULATOR)
      math(EXPR timeout "${timeout} * 3")
    endif()
    # The lab's children share this limit with the test program (given as
    # KYVEL_TEST_TIMEOUT): each gets at most what is left of it.
    set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                         ENVIRONMENT "KYVEL_TEST_TIMEOUT=${timeout}")
    if(name MATCHES "_labtest$")
      set_tests_properties(${exe} PROPERTIES SKIP_RETURN_CODE ${KYVEL_LAB_SKIP_CODE})
    endif()
  endforeach()
endfunction()
