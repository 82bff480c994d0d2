# The report reader and the comparison live in the harness library.
target_link_libraries(${FUZZ_TARGET} PRIVATE harness)
