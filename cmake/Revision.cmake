# The version commands print a 40-digit revision fixed when the library is
# built: the checkout's commit, or a stable all-zero identifier elsewhere.
set(KESMO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(kesmo_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${KESMO_GENERATED_DIR}/KesmoRevision.hpp
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteRevision.cmake
  BYPRODUCTS ${KESMO_GENERATED_DIR}/KesmoRevision.hpp
  COMMENT "Recording the build revision")
