# Fetch (once) and verify the dependency sources into DORVA_DEPS_DIR.
if(NOT EXISTS ${DORVA_DEPS_DIR}/.complete)
  message(STATUS "Fetching dependency sources into ${DORVA_DEPS_DIR}")
endif()
execute_process(
  COMMAND bash ${DORVA_ROOT}/scripts/fetch-deps.sh ${DORVA_DEPS_DIR}
  RESULT_VARIABLE fetch_result)
if(NOT fetch_result EQUAL 0)
  message(FATAL_ERROR "Could not fetch the dependency sources (see above)")
endif()
# A new pin or patch set must fetch again: configure again when either changes.
# (CONFIGURE_DEPENDS: the build checks the list of patches too, so that one added or
# removed counts.)
file(GLOB_RECURSE dorva_dep_patches CONFIGURE_DEPENDS ${DORVA_ROOT}/deps/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${DORVA_ROOT}/deps/sources.lock ${dorva_dep_patches})
set(LIBFDT_DIR ${DORVA_DEPS_DIR}/libfdt)
set(XZ_DIR ${DORVA_DEPS_DIR}/xz)
# The decoder as released, before our patches (deps/patches/xz), for the tests that
# decode with both and compare.
set(XZ_UNPATCHED_DIR ${DORVA_DEPS_DIR}/xz-unpatched)
set(LIBFDT_SOURCES ${LIBFDT_DIR}/fdt.c ${LIBFDT_DIR}/fdt_ro.c ${LIBFDT_DIR}/fdt_rw.c
    ${LIBFDT_DIR}/fdt_wip.c ${LIBFDT_DIR}/fdt_sw.c ${LIBFDT_DIR}/fdt_empty_tree.c
    ${LIBFDT_DIR}/fdt_strerror.c)
set(XZ_SOURCES ${XZ_DIR}/xz_dec_stream.c ${XZ_DIR}/xz_dec_lzma2.c ${XZ_DIR}/xz_dec_bcj.c)
