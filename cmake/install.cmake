# Installation: the plug-in where tcmu-runner looks for handlers, libruxo
# where the plug-in's fixed run path finds it, and the programs in bin.
# `cmake --install` honours --prefix and DESTDIR; libruxo's folder is the
# plug-in's absolute run path, so it goes there whatever the prefix (under
# DESTDIR when set).
include(GNUInstallDirs)

# tcmu-runner loads every handler_* file of its handler folder: on Debian the
# multiarch tcmu-runner folder under the library folder
# (/usr/lib/x86_64-linux-gnu/tcmu-runner for the prefix /usr).
set(ruxo_handler_dir ${CMAKE_INSTALL_LIBDIR}/tcmu-runner)
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}$")
  set(ruxo_handler_dir ${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/tcmu-runner)
endif()
set(RUXO_TCMU_HANDLER_DIR ${ruxo_handler_dir} CACHE STRING
  "Folder, under the prefix, that tcmu-runner loads handlers from")

install(TARGETS handler_ruxo LIBRARY DESTINATION ${RUXO_TCMU_HANDLER_DIR})
# The one folder of the plug-in's run path.
get_target_property(ruxo_plugin_runpath handler_ruxo INSTALL_RPATH)
install(TARGETS ruxo LIBRARY DESTINATION ${ruxo_plugin_runpath} NAMELINK_SKIP)

install(TARGETS korbel vardolin tarnwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# tcmu_host plays the daemon through its own shared library, kept in a
# folder of ours and found relative to the program.
set(ruxo_private_libdir ${CMAKE_INSTALL_LIBDIR}/ruxo)
file(RELATIVE_PATH ruxo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${ruxo_private_libdir})
set_target_properties(tcmu_host PROPERTIES INSTALL_RPATH "$ORIGIN/${ruxo_bin_to_lib}")
install(TARGETS tcmu_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ruxo_tcmu_host LIBRARY DESTINATION ${ruxo_private_libdir})

# A staged install checks where the files land and how they are found.
if(RUXO_BUILD_TESTS AND CMAKE_LIBRARY_ARCHITECTURE)
  add_test(NAME install_layout
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_LIBRARY_ARCHITECTURE} ${CMAKE_INSTALL_LIBDIR} ${RUXO_TEST_LAUNCHER})
  set_tests_properties(install_layout PROPERTIES LABELS unit)
  # The README's examples, run against that install.
  add_test(NAME readme_examples
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_SOURCE_DIR}/tests/install/readme_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${RUXO_TEST_LAUNCHER} ${CMAKE_LIBRARY_ARCHITECTURE})
  set_tests_properties(readme_examples PROPERTIES LABELS e2e TIMEOUT 300)
endif()
