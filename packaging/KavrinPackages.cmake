# Debian packages, one per component: the server with kavrinctl and the simulators, the monitor, the
# setup dialog. Built from an already-built tree by scripts/package.sh (cpack -G DEB).
set(KAVRIN_PACKAGE_MAINTAINER "Kavrin developers <kavrin-dev@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

get_property(components GLOBAL PROPERTY KAVRIN_PACKAGED_COMPONENTS)
list(REMOVE_DUPLICATES components)

set(KAVRIN_PKG_server kavrinsrv)
set(KAVRIN_PKG_monitor kavrin-levelmonitor)
set(KAVRIN_PKG_setup kavrin-srvsetup)

# A native package's changelog and copyright, as Debian asks of every package's doc folder.
string(TIMESTAMP KAVRIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(c ${components})
  set(pkg ${KAVRIN_PKG_${c}})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/doc/${pkg})
  file(WRITE ${dir}/changelog
       "${pkg} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n"
       " -- ${KAVRIN_PACKAGE_MAINTAINER}  ${KAVRIN_CHANGELOG_DATE}\n")
  add_custom_command(OUTPUT ${dir}/changelog.gz
                     COMMAND ${KAVRIN_GZIP} -9nkf ${dir}/changelog
                     DEPENDS ${dir}/changelog VERBATIM)
  add_custom_target(${pkg}-changelog ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${dir}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${c})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrin)
set(CPACK_PACKAGE_VENDOR "Kavrin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KAVRIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${KAVRIN_PKG_server})
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "exchange server for metering instruments
KavrinSrv lets desktop programs talk to flow meters and level gauges over
serial lines, modems, USB and UDP in Modbus RTU/ASCII and BitBus. It shares
each link among its clients, queues and repeats requests and logs every byte.

The package also holds kavrinctl, a command-line client, the simulated
instruments used for trials without hardware, a systemd user unit
(systemctl --user enable --now kavrinsrv), the automation contract
(kavrinsrv.proto) for clients in other languages, and the documentation.")

set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME ${KAVRIN_PKG_monitor})
# Qt's own texts (standard buttons, file dialogs) in Russian, like the program's.
set(CPACK_DEBIAN_MONITOR_PACKAGE_RECOMMENDS "${KAVRIN_PKG_server}, qt6-translations-l10n")
set(CPACK_COMPONENT_MONITOR_DESCRIPTION
    "service program of the radar level gauge
LevelMonitor shows the gauge's measurements, alarms and radar charts, reads
and writes its parameters and reads its archives. It reaches the gauge
through the KavrinSrv exchange server or directly over a serial port.
Its texts are Russian under a Russian locale and English under any other.")

set(CPACK_DEBIAN_SETUP_PACKAGE_NAME ${KAVRIN_PKG_setup})
# Qt's own texts (standard buttons, file dialogs) in Russian, like the program's.
set(CPACK_DEBIAN_SETUP_PACKAGE_RECOMMENDS "${KAVRIN_PKG_server}, qt6-translations-l10n")
set(CPACK_COMPONENT_SETUP_DESCRIPTION
    "settings dialog of the KavrinSrv exchange server
SrvSetup edits the switches of the exchange server's settings file: keeping
the log, the character format of all requests and Ethernet-to-serial
converters. Its texts are Russian under a Russian locale and English under
any other.")

include(CPack)
