# The input readers live in the ieconvert_inputs library of apps/.
target_link_libraries(${FUZZ_TARGET} PRIVATE ieconvert_inputs)
