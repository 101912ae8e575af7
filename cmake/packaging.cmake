# What `cmake --install` puts where, and the packages CPack makes from it:
# a .deb on Linux, a .zip for Windows.
include(GNUInstallDirs)

set(BOARDFLASH_MAINTAINER "boardflash developers <boardflash@example.org>")
# The README links these guides as doc/NAME.md, so they go to a doc/ folder beside it.
set(BOARDFLASH_GUIDES doc/failures-and-ports.md doc/many-boards.md doc/remote-and-farms.md
    doc/json-events.md doc/protocol.md doc/contributing.md doc/images-from-the-network.md)

set(boardflash_labgrid_files integrations/labgrid/boardflashdriver.py integrations/labgrid/boardflash-env.yaml)
set(boardflash_examples arduino platformio vscode lava)

if(WIN32)
  # The zip holds the program and its documents side by side.
  install(TARGETS boardflash RUNTIME DESTINATION .)
  install(FILES README.md LICENSE doc/events.schema.json doc/manifest.schema.json DESTINATION .)
  install(FILES ${BOARDFLASH_GUIDES} DESTINATION doc)
  # The labgrid driver and the IDE and LAVA examples, as on Linux.
  install(FILES ${boardflash_labgrid_files} DESTINATION labgrid)
  foreach(example ${boardflash_examples})
    install(DIRECTORY integrations/${example} DESTINATION examples)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  install(TARGETS boardflash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE doc/events.schema.json doc/manifest.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${BOARDFLASH_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
  # An example for the user to adapt, not a rule that acts by being installed.
  install(FILES dist/udev/99-boardflash.rules DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # The driver is code that labgrid environment files import by its path; the
  # IDE and LAVA examples are for the user to copy and adapt.
  install(FILES ${boardflash_labgrid_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/boardflash/labgrid)
  foreach(example ${boardflash_examples})
    install(DIRECTORY integrations/${example} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endforeach()
  install(FILES completion/boardflash.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME boardflash)
  if(TARGET virtual-board)
    # Installed under the program's name, for users who test their own IDE
    # integration against it; the build keeps its short name.
    install(PROGRAMS $<TARGET_FILE:virtual-board> DESTINATION ${CMAKE_INSTALL_BINDIR}
            RENAME boardflash-virtual-board)
    # install(PROGRAMS) is not stripped by --strip or by CPack as targets are.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/boardflash-virtual-board\" COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()

  # Manual pages and the changelog, compressed as Debian wants them.
  find_program(SCDOC scdoc)
  find_program(GZIP gzip REQUIRED)
  set(compressed "")
  function(boardflash_gzip source output)
    add_custom_command(OUTPUT ${output}
                       COMMAND ${GZIP} -9nc ${source} > ${output}
                       DEPENDS ${source} VERBATIM)
  endfunction()
  if(SCDOC)
    foreach(page boardflash boardflash-virtual-board)
      set(roff ${CMAKE_CURRENT_BINARY_DIR}/doc/${page}.1)
      add_custom_command(OUTPUT ${roff}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
                         COMMAND ${SCDOC} < ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.1.scd > ${roff}
                         DEPENDS doc/${page}.1.scd VERBATIM)
      boardflash_gzip(${roff} ${roff}.gz)
      list(APPEND compressed ${roff}.gz)
      install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
  else()
    message(STATUS "scdoc not found: the manual pages are not built, and the package target stops")
    # A .deb without its manual pages is not one to ship: the package target
    # stops before it begins, naming what is missing. `cmake --install` still
    # installs the rest.
    set(needs_scdoc ${CMAKE_CURRENT_BINARY_DIR}/cpack_needs_scdoc.cmake)
    file(WRITE ${needs_scdoc}
         "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
         "  message(FATAL_ERROR \"the package needs scdoc, which builds its manual pages, and scdoc was \"\n"
         "    \"not found: install it (scripts/setup.sh scdoc), then configure again (cmake -S . -B build)\")\n"
         "endif()\n")
    set(CPACK_PROJECT_CONFIG_FILE ${needs_scdoc})
  endif()
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/dist/changelog.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dist)
  boardflash_gzip(${CMAKE_CURRENT_SOURCE_DIR}/dist/changelog ${changelog})
  list(APPEND compressed ${changelog})
  add_custom_target(documents ALL DEPENDS ${compressed})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian's copyright file, in its machine-readable form, from LICENSE.
  file(READ LICENSE license)
  string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" terms "${license}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${license}")
  set(holder "${CMAKE_MATCH_1}")
  string(STRIP "${terms}" terms)
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " terms " ${terms}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/dist/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: boardflash\n\n"
       "Files: *\nCopyright: ${holder}\nLicense: Expat\n\n"
       "License: Expat\n${terms}\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BOARDFLASH_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded at run time for a PostgreSQL record only, so not among the libraries the program links.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "boardflash sends a firmware image to a microcontroller board whose loader
waits on a serial port: it identifies the board by name, sends the image in
frames that the board accepts one at a time, and prints a report with a
progress bar and a verdict that IDEs and scripts can read. Its exit status
tells whether the upload succeeded.
.
The package also holds boardflash-virtual-board, which plays a board's
loader on a pseudo-terminal for trying boardflash without hardware.")
endif()

set(CPACK_PACKAGE_NAME boardflash)
set(CPACK_PACKAGE_VENDOR "the boardflash developers")
set(CPACK_PACKAGE_CONTACT "${BOARDFLASH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write firmware images into boards over a serial port")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
