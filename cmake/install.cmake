# What `cmake --install` puts under the prefix: the libraries in lib/ (the two deliverables
# with their host layer, the platform's own copies its servers need, and the service
# wrapper as liborvservice.a), the programs and the message catalogue in bin/, the public
# headers in include/orv/, and the package files: lib/cmake/orv for find_package(orv) and
# lib/pkgconfig/orv.pc and orv-service.pc for pkg-config.

set_target_properties(ServiceWrapper PROPERTIES OUTPUT_NAME orvservice)

install(TARGETS ORVWINNT ORVMAP orvhost orvruntime orvmap LIBRARY DESTINATION lib)
install(TARGETS ServiceWrapper ARCHIVE DESTINATION lib)
install(TARGETS HUB LAN ORVTRACW ORVTRACF orvload orvcfg orvstop orvecho orvping
        RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/runtime/ORVMSG.txt DESTINATION bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/orv DESTINATION include)

set(ORV_VERSION 6.0)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/orvConfigVersion.cmake
                                 VERSION ${ORV_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/orvConfig.cmake
               ${CMAKE_BINARY_DIR}/package/orvConfig.cmake @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/orv.pc.in ${CMAKE_BINARY_DIR}/package/orv.pc @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/orv-service.pc.in
               ${CMAKE_BINARY_DIR}/package/orv-service.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/orvConfig.cmake
              ${CMAKE_BINARY_DIR}/package/orvConfigVersion.cmake DESTINATION lib/cmake/orv)
install(FILES ${CMAKE_BINARY_DIR}/package/orv.pc ${CMAKE_BINARY_DIR}/package/orv-service.pc
        DESTINATION lib/pkgconfig)
