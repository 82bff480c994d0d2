# Every public header compiles on its own (and twice in a row, for its include
# guard): one generated source per header, built with the project's warnings
# and only the include directories a consumer gets from imaging::imaging.

set(IE_HEADER_CHECK_SOURCES)
foreach(header IN LISTS IE_PUBLIC_HEADERS)
  string(REGEX REPLACE "^.*/include/(imaging/.*)$" "\\1" name "${header}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(source ${PROJECT_BINARY_DIR}/header_check/${id}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <${name}>\n#include <${name}>\n" @ONLY)
  list(APPEND IE_HEADER_CHECK_SOURCES ${source})
endforeach()
add_library(imaging_header_check OBJECT ${IE_HEADER_CHECK_SOURCES})
target_include_directories(imaging_header_check PRIVATE $<TARGET_PROPERTY:imaging,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_features(imaging_header_check PRIVATE cxx_std_20)
ie_set_warnings(imaging_header_check)
