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
  # -O1 keeps the debug checks and makes the proof-heavy tests fast enough to run in full.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # g++ 12 reports false "may be used uninitialized" on std::optional members once the
  # sanitizers' instrumentation is optimised; the plain builds keep the warning.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QUINTAROS_SANITIZED=1)
endif()
if(QUINTAROS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(QUINTAROS_TEST_DATA_DIR ${CMAKE_SOURCE_DIR}/tests/data)

# Every .cpp below the current folder, sub-folders included, except programs (*_main.cpp):
# a source in a new sub-folder can never be left out silently.
function(quintaros_folder_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quintaros_library(<name> [DEPS targets...]): the static library quintaros_<name>.
function(quintaros_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quintaros_folder_sources(sources)
  add_library(quintaros_${name} STATIC ${sources})
  target_include_directories(quintaros_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(quintaros_${name} PRIVATE ${QUINTAROS_WARNINGS})
  target_link_libraries(quintaros_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quintaros_program(<binary> [DEPS targets...]): a program in apps/<binary>. Its sources
# other than <binary>_main.cpp form the static library <binary>_app, which its tests link.
function(quintaros_program binary)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quintaros_folder_sources(sources)
  string(REPLACE "-" "_" stem ${binary})
  add_library(${stem}_app STATIC ${sources})
  target_include_directories(${stem}_app PUBLIC ${CMAKE_SOURCE_DIR}/apps ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${stem}_app PRIVATE ${QUINTAROS_WARNINGS})
  target_link_libraries(${stem}_app PUBLIC ${ARG_DEPS})
  add_executable(${binary} ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_main.cpp)
  target_compile_options(${binary} PRIVATE ${QUINTAROS_WARNINGS})
  target_link_libraries(${binary} PRIVATE ${stem}_app)
  set_target_properties(${binary} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# quintaros_tests(<name> [TARGET target] [DEPS targets...]): one test binary of every
# .cpp below the folder, sub-folders and helpers included, linked against
# quintaros_<name> unless TARGET names another.
function(quintaros_tests lib)
  cmake_parse_arguments(ARG "" "TARGET" "DEPS" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET quintaros_${lib})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${lib}_tests ${sources})
  target_compile_options(${lib}_tests PRIVATE ${QUINTAROS_WARNINGS})
  target_include_directories(${lib}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${lib}_tests PRIVATE QUINTAROS_TEST_DATA_DIR="${QUINTAROS_TEST_DATA_DIR}"
                             QUINTAROS_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(${lib}_tests PRIVATE ${ARG_TARGET} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
