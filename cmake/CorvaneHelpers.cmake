# corvane_library(NAME <target> SRCS <files...> DEPS <targets...>)
#   One component: a static library whose headers sit beside its sources and
#   are included as "<folder under src>/<file>.h".
function(corvane_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# corvane_test(NAME <target> SRCS <files...> DEPS <targets...> [LABELS <labels...>])
#   A GoogleTest program; each test case becomes a ctest test.
function(corvane_test)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# corvane_bench(NAME <target> SRCS <files...> DEPS <targets...>)
function(corvane_bench)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT CORVANE_BENCH)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# corvane_fuzz(NAME <target> SRCS <files...> DEPS <targets...>)
#   A fuzz target: a file defining LLVMFuzzerTestOneInput (and, if it needs
#   one-time set-up, LLVMFuzzerInitialize). With the "fuzz" preset (clang) it
#   links libFuzzer; in every other build that has tests it links a small
#   replay driver instead, and ctest feeds it the target's inputs:
#     fuzz/<area>/corpus/<target>/       grown, minimised corpus
#     fuzz/<area>/regressions/<target>/  every input that ever failed
#   (files directly in fuzz/<area>/corpus/ count for every target of the
#   area). scripts/fuzz runs every target and grows its corpus.
function(corvane_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT CORVANE_FUZZ AND NOT CORVANE_TESTS)
    return()
  endif()
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  set(corpus ${here}/corpus/${ARG_NAME})
  set(regressions ${here}/regressions/${ARG_NAME})
  # A corpus or reproducer folder that appears later must reach ctest.
  foreach(dir ${here} ${here}/corpus ${here}/regressions)
    if(IS_DIRECTORY ${dir})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir})
    endif()
  endforeach()

  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  if(CORVANE_FUZZ)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    set(run_inputs -runs=0)  # libFuzzer runs each input once and stops
  else()
    target_sources(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${ARG_NAME} PRIVATE Threads::Threads)
    set(run_inputs)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS
    "${ARG_NAME}\t$<TARGET_FILE:${ARG_NAME}>\t${corpus}\t${regressions}")

  if(CORVANE_TESTS)
    # The corpus test runs even before a corpus exists (the empty input only),
    # so a new target is exercised from the start. Files left directly in
    # fuzz/<area>/corpus/ are replayed by every target of the area (the
    # replay reads no subfolders); scripts/fuzz files them under a target.
    set(corpus_args)
    foreach(dir ${corpus} ${here}/corpus)
      if(IS_DIRECTORY ${dir})
        list(APPEND corpus_args ${dir})
      endif()
    endforeach()
    add_test(NAME fuzz.${ARG_NAME}.corpus COMMAND ${ARG_NAME} ${run_inputs} ${corpus_args})
    set(tests fuzz.${ARG_NAME}.corpus)
    if(IS_DIRECTORY ${regressions})
      add_test(NAME fuzz.${ARG_NAME}.regressions COMMAND ${ARG_NAME} ${run_inputs} ${regressions})
      list(APPEND tests fuzz.${ARG_NAME}.regressions)
    endif()
    set_tests_properties(${tests} PROPERTIES LABELS fuzz TIMEOUT 300)
    if(CORVANE_SANITIZE STREQUAL "thread")
      # ThreadSanitizer's shadow and metadata count in the resident set, at
      # about ten times the program's own memory: the replay's bound is
      # raised here so that it keeps catching runaways without failing
      # inputs that stay well inside it in the release and address builds,
      # which keep the 1 GiB bound.
      set_tests_properties(${tests} PROPERTIES ENVIRONMENT CORVANE_REPLAY_RSS_MB=4096)
    endif()
  endif()
endfunction()

# corvane_fuzz_manifest()
#   Writes <build>/fuzz_targets.tsv (name, program, corpus folder, reproducer
#   folder; one target a line) for scripts/fuzz, and a fuzz_targets target
#   that builds them all. Called once, after every folder was added.
function(corvane_fuzz_manifest)
  get_property(entries GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  set(names)
  foreach(e IN LISTS entries)
    string(REGEX MATCH "^[^\t]+" name "${e}")
    list(APPEND names ${name})
  endforeach()
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${content}\n")
  if(names)
    add_custom_target(fuzz_targets DEPENDS ${names})
  endif()
endfunction()
