# Symbol visibility of the shared library.
#
# The shared library exports the toolkit's public API (the classes and
# routines declared in include/imaging/) and nothing else: not the private
# helpers of src/*/detail, not the file-local code of the sources, not the
# standard-library templates the sources instantiate.
#
# Two parts do this without an export macro on every declaration:
# - The sources are compiled with -fvisibility=hidden, and in front of
#   include/ they see a generated twin of each public header that includes
#   the real one (by its full path) between "#pragma GCC visibility push(default)" and "pop".
#   A declaration keeps the visibility it had where it was first seen, so
#   every public class (with its members, vtable and typeinfo) and every
#   public routine is exported, and everything declared elsewhere (detail
#   headers, the sources) is hidden. The sources see exactly the
#   declarations they include, as in the static build.
# - A linker version script keeps the dynamic symbol table to the ie::
#   namespace, so the weak standard-library instantiations a source happens
#   to emit stay inside the library.

function(ie_export_public_api_only target)
  get_target_property(headers ${target} HEADER_SET)
  set(twin_dir ${PROJECT_BINARY_DIR}/public_api_visibility)
  foreach(header IN LISTS headers)
    string(REGEX REPLACE "^.*/include/(imaging/.*)$" "\\1" name "${header}")
    file(CONFIGURE OUTPUT ${twin_dir}/${name} CONTENT
         "// Generated: <${name}> declared with default visibility.\n#pragma GCC visibility push(default)\n#include \"${header}\"\n#pragma GCC visibility pop\n")
  endforeach()

  set(version_script ${PROJECT_SOURCE_DIR}/cmake/imaging.map)
  target_include_directories(${target} BEFORE PRIVATE ${twin_dir})
  target_compile_options(${target} PRIVATE -fvisibility=hidden)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}" "LINKER:--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
endfunction()
