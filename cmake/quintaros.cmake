# Shared build rules: warnings, sanitizers, and one function per kind of target so that
# each folder's CMakeLists.txt only names what it links.

set(QUINTAROS_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(QUINTAROS_WERROR)
  list(APPEND QUINTAROS_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> behind the final concepts macro that this clang does not set yet.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(QUINTAROS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QUINTAROS_SANITIZED=1)
endif()
if(QUINTAROS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(QUINTAROS_TEST_DATA_DIR ${CMAKE_SOURCE_DIR}/tests/data)

# quintaros_library(<name> [DEPS targets...]): a static library of every .cpp in the folder
# except the programs (*_main.cpp).
function(quintaros_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  add_library(quintaros_${name} STATIC ${sources})
  target_include_directories(quintaros_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(quintaros_${name} PRIVATE ${QUINTAROS_WARNINGS})
  target_link_libraries(quintaros_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quintaros_program(<binary> <main source> [DEPS targets...])
function(quintaros_program binary main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${binary} ${main})
  target_compile_options(${binary} PRIVATE ${QUINTAROS_WARNINGS})
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS})
  set_target_properties(${binary} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# quintaros_tests(<lib> [DEPS targets...]): one test binary of every *_test.cpp in the folder.
function(quintaros_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  add_executable(${lib}_tests ${sources})
  target_compile_options(${lib}_tests PRIVATE ${QUINTAROS_WARNINGS})
  target_include_directories(${lib}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${lib}_tests PRIVATE QUINTAROS_TEST_DATA_DIR="${QUINTAROS_TEST_DATA_DIR}"
                             QUINTAROS_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(${lib}_tests PRIVATE quintaros_${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
