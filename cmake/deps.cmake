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
set(LIBFDT_DIR ${DORVA_DEPS_DIR}/libfdt)
set(XZ_DIR ${DORVA_DEPS_DIR}/xz)
set(LIBFDT_SOURCES ${LIBFDT_DIR}/fdt.c ${LIBFDT_DIR}/fdt_ro.c ${LIBFDT_DIR}/fdt_rw.c
    ${LIBFDT_DIR}/fdt_wip.c ${LIBFDT_DIR}/fdt_sw.c ${LIBFDT_DIR}/fdt_empty_tree.c
    ${LIBFDT_DIR}/fdt_strerror.c)
set(XZ_SOURCES ${XZ_DIR}/xz_dec_stream.c ${XZ_DIR}/xz_dec_lzma2.c ${XZ_DIR}/xz_dec_bcj.c)
