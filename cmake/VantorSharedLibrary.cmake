# The shared library libvantor and what `cmake --install` puts beside it:
#   <prefix>/lib/libvantor.so                        C interface and embedding API
#   <prefix>/include/libvantor_c.h                    C interface
#   <prefix>/include/libvantor.h, include/vantor/     C++ embedding API and the records it shows
#   <prefix>/share/libvantor/fortran/libvantor.f90    Fortran 2008 module over the C interface
#   <prefix>/lib/cmake/libvantor/                     find_package(libvantor CONFIG): libvantor::libvantor
#                                                     (and libvantor::fortran, the module for Fortran targets)
#   <prefix>/lib/pkgconfig/libvantor.pc               pkg-config
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

file(GLOB VANTOR_CAPI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/capi/*.cpp)
add_library(vantor SHARED ${VANTOR_CAPI_SOURCES})
target_compile_options(vantor PRIVATE ${VANTOR_WARNINGS})
# Every object of the core goes into the library, referenced or not: the
# embedding API is called from outside only.
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.24)
  target_link_libraries(vantor PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vantor_core>")
else()
  target_link_libraries(vantor PRIVATE -Wl,--whole-archive vantor_core -Wl,--no-whole-archive)
endif()
target_include_directories(vantor INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
                                            $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
set_target_properties(vantor PROPERTIES
  OUTPUT_NAME vantor
  EXPORT_NAME libvantor
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  # Installed programs find the library beside the other libraries of the prefix.
  INSTALL_RPATH "$ORIGIN")
add_library(libvantor::libvantor ALIAS vantor)

# The public headers of include/ (self-contained: they include nothing else).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/libvantor_c.h ${CMAKE_CURRENT_SOURCE_DIR}/include/libvantor.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/vantor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
set(VANTOR_FORTRAN_DESTINATION ${CMAKE_INSTALL_DATADIR}/libvantor/fortran)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/fortran/libvantor.f90 DESTINATION ${VANTOR_FORTRAN_DESTINATION})

install(TARGETS vantor EXPORT libvantorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# CMake package.
set(VANTOR_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/libvantor)
install(EXPORT libvantorTargets NAMESPACE libvantor:: DESTINATION ${VANTOR_CMAKE_DESTINATION})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/libvantorConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/libvantorConfig.cmake
                              INSTALL_DESTINATION ${VANTOR_CMAKE_DESTINATION}
                              PATH_VARS VANTOR_FORTRAN_DESTINATION)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/libvantorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libvantorConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/libvantorConfigVersion.cmake
        DESTINATION ${VANTOR_CMAKE_DESTINATION})

# pkg-config, relocatable: the prefix is found from the file's own folder, so an
# install to another prefix (cmake --install --prefix) needs no reconfiguration.
file(RELATIVE_PATH vantor_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" vantor_pc_to_prefix "${vantor_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/libvantor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/libvantor.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libvantor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Tests of the C interface: a program of its own that links the shared library
# (never the core beside it, which would give the process two copies of it).
if(VANTOR_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/capi ${CMAKE_CURRENT_BINARY_DIR}/tests-capi)
endif()

# The C interface's benchmark links the shared library as a C or Fortran
# program does.
if(VANTOR_BUILD_BENCH)
  add_executable(bench_capi ${CMAKE_CURRENT_SOURCE_DIR}/bench/capi/bench_capi.cpp)
  target_include_directories(bench_capi PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(bench_capi PRIVATE vantor)
  set_target_properties(bench_capi PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bench)
endif()
