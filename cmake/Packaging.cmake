# Debian package: cmake --build <dir> --target package
# It holds the binary already built in <dir>, the landing page, the systemd
# unit, the environment file and the man page; nothing here adds to a build.
set(TAVRIN_PACKAGE_NAME tavrin-server)

install(TARGETS tavrin-server RUNTIME DESTINATION bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/landing_page/ DESTINATION share/${TAVRIN_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tavrin-server.1 DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME ${TAVRIN_PACKAGE_NAME})
configure_file(${CMAKE_SOURCE_DIR}/packaging/tavrin-server.service.in
               ${CMAKE_BINARY_DIR}/packaging/${TAVRIN_PACKAGE_NAME}.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TAVRIN_PACKAGE_NAME}.service
        DESTINATION /lib/systemd/system)
# The environment file holds the database password and possibly JWT_SECRET:
# root-only from the moment it is unpacked.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/env DESTINATION /etc/${TAVRIN_PACKAGE_NAME}
        PERMISSIONS OWNER_READ OWNER_WRITE)

# An operator's edits to the environment file survive upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/${TAVRIN_PACKAGE_NAME}/env\n")
# Reload systemd on install and removal; the service is left for the operator
# to configure and enable.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/postinst
     "#!/bin/sh\nset -e\nif [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi\n")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/postrm
     "#!/bin/sh\nset -e\nif [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi\n")
file(CHMOD ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/postrm
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Tavrin maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Computer-lab supervision back-end (HTTP/JSON and WebSocket)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_BINARY_DIR}/packaging/postinst
    ${CMAKE_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies are read from the binary when dpkg-dev is there.
find_program(TAVRIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAVRIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server")
include(CPack)
