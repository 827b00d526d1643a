# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
#   bin/                    quarnel, quarnel-launch, quarnel-cli, quarnel-modemsim
#   lib/<arch>/quarnel/     the binary-protocol library the programs load (private:
#                           found through the programs' run path, not by ldconfig)
#   share/quarnel/art/      the window program's icon and pictures (it starts there)
#   share/quarnel/images/   boot images (our samples, for the simulator; a real
#                           installation takes the maker's images the same way)
#   share/quarnel/samples/  a sample firmware file and Norvane Data File
#   share/applications/     the desktop entry (starts quarnel-launch)
#   share/pixmaps/          the program's icon
#   share/man/man1/         the manual pages, compressed
#   share/doc/quarnel/      copyright, changelog, README
#
# Nothing is written into a user's home at installation: quarnel-launch sets the
# user up on the first start.
include(GNUInstallDirs)

if(CMAKE_LIBRARY_ARCHITECTURE)
    set(QUARNEL_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/quarnel)
else()
    set(QUARNEL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quarnel)
endif()
set(QUARNEL_PACKAGE_MAINTAINER "Quarnel service tools <quarnel-service@hadrel.example>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(QUARNEL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/quarnel)

set(quarnel_programs quarnel-launch quarnel-cli quarnel-modemsim)
if(TARGET quarnel)
    list(PREPEND quarnel_programs quarnel)
endif()
foreach(p ${quarnel_programs})
    if(TARGET ${p})
        # The private library is found next to the installed program, wherever
        # the package is unpacked.
        set_target_properties(${p} PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUARNEL_PRIVATE_LIBDIR}")
        if(NOT p STREQUAL "quarnel") # the window program installs itself, with its pictures
            install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        endif()
    endif()
endforeach()
install(TARGETS quarnel_binprotocol LIBRARY DESTINATION ${QUARNEL_PRIVATE_LIBDIR}
    NAMELINK_SKIP)

set(data ${CMAKE_BINARY_DIR}/data)
install(FILES ${data}/BOOTSER.RAM ${data}/DSYSTSER.RAM ${data}/BOOTPCM.RAM ${data}/DSYSTPCM.RAM
    DESTINATION ${QUARNEL_SHARE_DIR}/images)
install(FILES ${data}/FIRMWARE.FLA ${data}/sample.rcf DESTINATION ${QUARNEL_SHARE_DIR}/samples)
# The JSON Schema of a data file's readable form (quarnel-cli datafile export/build).
install(FILES ${PROJECT_SOURCE_DIR}/data/quarnel-datafile.schema.json DESTINATION ${QUARNEL_SHARE_DIR})

if(TARGET quarnel)
    # The entry names its icon by full path, so it is written when the prefix is
    # known: /usr for the package, /usr/local (or --prefix) for cmake --install.
    install(CODE "
        set(icon \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/pixmaps/quarnel.ico\")
        configure_file(\"${PROJECT_SOURCE_DIR}/data/desktop/quarnel.desktop.in\"
            \"${CMAKE_BINARY_DIR}/desktop/quarnel.desktop\" @ONLY)
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
            TYPE FILE FILES \"${CMAKE_BINARY_DIR}/desktop/quarnel.desktop\")")
endif()
# The program's icon, for the desktop entry.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/quarnel/art/quarnel.ico)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/quarnel/art/quarnel.ico DESTINATION ${CMAKE_INSTALL_DATADIR}/pixmaps)
endif()

# Manual pages and the package's changelog, compressed as Debian wants them (best
# compression, no time stamp in the gzip header).
find_program(QUARNEL_GZIP gzip REQUIRED)
set(package_docs ${CMAKE_BINARY_DIR}/package-docs)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog ${package_docs}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/copyright ${package_docs}/copyright @ONLY)
set(manpages ${PROJECT_SOURCE_DIR}/data/man/quarnel.1 ${PROJECT_SOURCE_DIR}/data/man/quarnel-launch.1
    ${PROJECT_SOURCE_DIR}/data/man/quarnel-modemsim.1)
if(TARGET quarnel_cli_manpage)
    list(APPEND manpages ${CMAKE_BINARY_DIR}/tools/cli/quarnel-cli.1)
endif()
set(compressed)
foreach(f ${manpages} ${package_docs}/changelog)
    get_filename_component(name ${f} NAME)
    add_custom_command(OUTPUT ${package_docs}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${f} ${package_docs}/${name}.plain
        COMMAND ${QUARNEL_GZIP} -9nf ${package_docs}/${name}.plain
        COMMAND ${CMAKE_COMMAND} -E rename ${package_docs}/${name}.plain.gz ${package_docs}/${name}.gz
        DEPENDS ${f} VERBATIM)
    list(APPEND compressed ${package_docs}/${name}.gz)
endforeach()
add_custom_target(quarnel_package_docs ALL DEPENDS ${compressed})
if(TARGET quarnel_cli_manpage)
    add_dependencies(quarnel_package_docs quarnel_cli_manpage)
endif()
list(FILTER compressed EXCLUDE REGEX "/changelog\\.gz$")
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${package_docs}/copyright ${package_docs}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarnel)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUARNEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Hadrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service tool for packet-radio data modems")
# The long description (after the summary line) in lines Debian's tools show
# unwrapped (at most 80 characters).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Prepares packet-radio data modems on a serial port or in the PC Card slot,
downloads configurations (keeping a backup of the old one), firmware and Java
code, with a desktop program, a command-line front end and a modem simulator.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src/binprotocol)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
