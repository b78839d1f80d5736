# Installed files and Debian packages of the two components, program and simulator.
find_program(GZIP gzip REQUIRED)

# Compresses `source` (a path under the source tree) into the build tree as NAME.gz, the
# way Debian wants manual pages and changelogs (maximal, without a time stamp).
function(qbx_compressed source name out)
  set(target ${CMAKE_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/${source} > ${target}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# The documents every package carries: its copyright file and changelog.
function(qbx_package_documents component package)
  qbx_compressed(packaging/changelog changelog-${package} changelog)
  add_custom_target(changelog-${package} ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          RENAME changelog.gz COMPONENT ${component})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endfunction()

function(qbx_manual_page component program)
  qbx_compressed(packaging/${program}.1 ${program}.1 page)
  add_custom_target(manual-${program} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

set(programs qbxmodflash)
if(TARGET qbxmod)
  list(APPEND programs qbxmod)
endif()
foreach(program ${programs})
  qbx_manual_page(program ${program})
  install(FILES packaging/${program}.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program} COMPONENT program)
endforeach()
qbx_package_documents(program qbxmodflash)
set(CPACK_COMPONENTS_ALL program)

if(TARGET qbxd-sim)
  foreach(program qbxd-sim qbxfwgen)
    qbx_manual_page(simulator ${program})
  endforeach()
  qbx_package_documents(simulator qbxmodflash-sim)
  install(FILES docs/simulator.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qbxmodflash-sim
          COMPONENT simulator)
  # The example crate system that the manual page starts.
  install(FILES examples/crates.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qbxmodflash-sim/examples
          COMPONENT simulator)
  list(APPEND CPACK_COMPONENTS_ALL simulator)
endif()

set(CPACK_PACKAGE_NAME qbxmodflash)
set(CPACK_PACKAGE_VENDOR "qbxmodflash developers")
set(CPACK_PACKAGE_CONTACT "qbxmodflash developers <developers@qbxmodflash.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The crate libraries the program needs come with the crate system, or with the simulator
# package for rehearsals: found at packaging time in the build tree, depended on by nobody.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME qbxmodflash)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "write AVR firmware into the modules of QBX crates
qbxmodflash identifies which module kind a raw flash image is for, finds the
target modules through the crate server, carries each module's serial, keep
region and preserved region into the new image, erases, writes, reads back and
verifies, keeping a rescue image of every module until it verified.
qbxmod lists crates and modules, inspects firmware files, backs modules up and
restores them. Both need the crate system's libqbxapi and libqbxavrapi.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS qbxmodflash-sim)

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME qbxmodflash-sim)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION
    "simulated QBX crate server and stand-in crate libraries
qbxd-sim serves crates, slots and module flashes from a JSON configuration,
with faults to inject, so that qbxmodflash and qbxmod can be rehearsed and
tested without hardware. The stand-in libqbxapi and libqbxavrapi, in a folder
of their own, speak to it; qbxfwgen writes firmware images for rehearsals.")
include(CPack)
