# What a lab takes from the corvell package besides the program: LAVA's device types, the
# sample devices, jobs and health checks (/usr/share/corvell/lava/, the folders the server's
# dispatcher-config and health-checks folders are filled from), and the labgrid drivers
# (/usr/share/corvell/labgrid/, named by a labgrid environment's imports).
set(CORVELL_SHARE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/corvell)
foreach(folder IN ITEMS device-types devices jobs health-checks)
  install(DIRECTORY packaging/lava/${folder}/ DESTINATION ${CORVELL_SHARE_DIR}/lava/${folder}
          COMPONENT corvell FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
install(FILES packaging/labgrid/corvelldriver.py DESTINATION ${CORVELL_SHARE_DIR}/labgrid
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT corvell)
