# find_package(orv): the application interface of the platform under this prefix.
#   orv::ORVWINNT  the request calls, pool lookups, trace, messages and event log
#   orv::ORVMAP    the control-program calls
#   orv::service   the service wrapper: it owns main() and calls the program's ServerMain
#                  and ServiceStop (orv/service.h); a program that links it needs CXX
#                  enabled, as the wrapper is C++.
# Headers: #include "orv/orv.h", or the header of one subject (orv/requests.h, ...).
get_filename_component(_orv_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET orv::ORVWINNT)
  add_library(orv::orvhost SHARED IMPORTED)
  set_target_properties(orv::orvhost PROPERTIES
    IMPORTED_LOCATION "${_orv_prefix}/lib/liborvhost.so")
  add_library(orv::ORVMAP SHARED IMPORTED)
  set_target_properties(orv::ORVMAP PROPERTIES
    IMPORTED_LOCATION "${_orv_prefix}/lib/ORVMAP.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_prefix}/include")
  add_library(orv::ORVWINNT SHARED IMPORTED)
  set_target_properties(orv::ORVWINNT PROPERTIES
    IMPORTED_LOCATION "${_orv_prefix}/lib/ORVWINNT.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_prefix}/include"
    INTERFACE_LINK_LIBRARIES orv::ORVMAP)
  add_library(orv::service STATIC IMPORTED)
  set_target_properties(orv::service PROPERTIES
    IMPORTED_LOCATION "${_orv_prefix}/lib/liborvservice.a"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX
    INTERFACE_LINK_LIBRARIES "orv::ORVWINNT;orv::orvhost;pthread")
endif()
unset(_orv_prefix)
set(orv_FOUND TRUE)
