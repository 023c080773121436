# The targets the project links on Windows, by the names its Linux build
# gets from Debian's packages: ZLIB::ZLIB, PkgConfig::MINIZIP,
# Boost::headers, Boost::filesystem and Boost::system.
get_filename_component(_deps "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${_deps}/lib/libz.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")

add_library(PkgConfig::MINIZIP STATIC IMPORTED)
set_target_properties(PkgConfig::MINIZIP PROPERTIES IMPORTED_LOCATION "${_deps}/lib/libminizip.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include" INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;BOOST_FILESYSTEM_STATIC_LINK=1")
# Boost.System is header-only since 1.69.
add_library(Boost::system INTERFACE IMPORTED)
set_target_properties(Boost::system PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
add_library(Boost::filesystem STATIC IMPORTED)
set_target_properties(Boost::filesystem PROPERTIES IMPORTED_LOCATION "${_deps}/lib/libboost_filesystem.a"
  INTERFACE_LINK_LIBRARIES "Boost::headers;bcrypt;advapi32")
unset(_deps)
