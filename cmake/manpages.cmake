# Manual pages of the programs, made at build time by help2man from their
# --help and --version, so they follow the programs' own text. They land in
# build/man/man1 and are installed into share/man/man1 (cmake/install.cmake);
# scripts/check_manpages.sh reads them back with man -l.
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(WARNING "help2man not found: no manual pages (bash scripts/deps.sh installs it)")
  return()
endif()

set(IE_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
set(IE_MAN_PAGES)
foreach(entry "ieconvert|convert images into a TIFF or a JPEG file"
              "loadtest|load test of multi-threaded image production")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  add_custom_command(
    OUTPUT ${IE_MAN_DIR}/${program}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IE_MAN_DIR}
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 --name=${summary} --output=${IE_MAN_DIR}/${program}.1
            $<TARGET_FILE:${program}>
    DEPENDS ${program}
    COMMENT "Manual page ${program}(1) from ${program} --help"
    VERBATIM)
  list(APPEND IE_MAN_PAGES ${IE_MAN_DIR}/${program}.1)
endforeach()
add_custom_target(manpages ALL DEPENDS ${IE_MAN_PAGES})

if(BUILD_TESTING AND IE_MAN_PAGES)
  add_test(NAME manpages COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_manpages.sh ${IE_MAN_DIR}
                                 ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set_tests_properties(manpages PROPERTIES LABELS apps)
endif()
