# The Windows installer, Quarnel-<version>-setup.exe in the build folder, made with
# Debian's NSIS (makensis, package nsis) from packaging/windows/quarnel.nsi: a 64-bit
# installer (Target amd64-unicode) for Program Files, the user's folder with the boot
# images and samples, the setting "path", the Start menu and an uninstaller.
# It installs the window program quarnel.exe when the build has it (the target
# `quarnel`), and the command line with the DLLs it loads in any case.
# Without makensis the build goes on without the installer, and says so.

find_program(QUARNEL_MAKENSIS makensis)
if(NOT QUARNEL_MAKENSIS)
    message(STATUS "makensis not found (Debian package nsis): no Windows installer")
    return()
endif()

set(QUARNEL_INSTALLER ${CMAKE_BINARY_DIR}/Quarnel-${PROJECT_VERSION}-setup.exe)
set(nsis_script ${PROJECT_SOURCE_DIR}/packaging/windows/quarnel.nsi)
set(art_dir ${PROJECT_SOURCE_DIR}/tools/quarnel/art)
set(data_dir ${CMAKE_BINARY_DIR}/data)
set(schema_file ${PROJECT_SOURCE_DIR}/data/quarnel-datafile.schema.json)
set(installed_programs quarnel-cli quarnel_binprotocol rpzdrv32)
set(nsis_defines)
if(TARGET quarnel)
    list(PREPEND installed_programs quarnel)
    list(APPEND nsis_defines -DWITH_WINDOW)
endif()
# The programs go in without their debugging information (the build's own copies keep
# it): stripped copies in installer-files/, which the script takes them from.
set(staging ${CMAKE_BINARY_DIR}/installer-files)
set(staged_files)
set(strip_commands)
foreach(t ${installed_programs})
    list(APPEND staged_files $<TARGET_FILE:${t}>)
    list(APPEND strip_commands COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${staging}/$<TARGET_FILE_NAME:${t}>
         $<TARGET_FILE:${t}>)
endforeach()
set(data_files BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM FIRMWARE.FLA sample.rcf)
list(TRANSFORM data_files PREPEND ${data_dir}/)

add_custom_command(
    OUTPUT ${QUARNEL_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staging}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staging}
    ${strip_commands}
    COMMAND ${QUARNEL_MAKENSIS} -V2 -NOCD -DVERSION=${PROJECT_VERSION} -DBIN_DIR=${staging}
            -DDATA_DIR=${data_dir} -DART_DIR=${art_dir} -DSCHEMA_FILE=${schema_file} -DOUT_FILE=${QUARNEL_INSTALLER} ${nsis_defines}
            ${nsis_script}
    DEPENDS ${nsis_script} ${art_dir}/quarnel.ico ${schema_file} ${installed_programs} ${staged_files} ${data_files}
    COMMENT "Building the Windows installer Quarnel-${PROJECT_VERSION}-setup.exe"
    VERBATIM)
add_custom_target(quarnel_installer ALL DEPENDS ${QUARNEL_INSTALLER})
add_dependencies(quarnel_installer quarnel_sample_images quarnel_sample_datafiles)
