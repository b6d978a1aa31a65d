# Registers the QEMU tests of the caches-and-MMU processor table and of the HYP road
# and of the UEFI hand-over in HYP (cpu_matrix_test.py, hyp_boot_test.py,
# hyp_handover_test.py; harness dorva_qemu.py): one ctest per test
# method, so that "ctest -j" runs the cores side by side. Included from the host
# configuration (tests/bench/host/CMakeLists.txt).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(dorva_qemu_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(module_class IN ITEMS "cpu_matrix_test:CpuMatrixTest" "hyp_boot_test:HypBootTest"
    "hyp_handover_test:HandoverTest")
  string(REPLACE ":" ";" parts "${module_class}")
  list(GET parts 0 module)
  list(GET parts 1 class)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${dorva_qemu_dir}/${module}.py)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${dorva_qemu_dir} PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} -c
            "import ${module} as m; print(';'.join(n for n in dir(m.${class}) if n.startswith('test_')))"
    OUTPUT_VARIABLE methods OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0 OR NOT methods)
    message(WARNING "could not list the tests of ${module}.py")
    continue()
  endif()
  foreach(method IN LISTS methods)
    string(REGEX REPLACE "^test_" "" name ${method})
    add_test(NAME qemu.${module}.${name}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}.${class}.${method}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(qemu.${module}.${name} PROPERTIES
      TIMEOUT 1800
      LABELS "qemu;cpu_table"
      ENVIRONMENT "DORVA_ARM_BUILD_DIR=${DORVA_ARM_BUILD_DIR};PYTHONPATH=${dorva_qemu_dir};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endforeach()
