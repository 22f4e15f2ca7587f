# The Debian packages, one for each install component, made by
# "cpack -G DEB" in a build configured with -DCMAKE_INSTALL_PREFIX=/usr (for
# Debian's multiarch library folder) and -DHUSHREEL_DEBIAN_BUILDFLAGS=ON:
#   libhushreel1      library      the shared library, with its shlibs and symbols files
#   libhushreel-dev   development  the header, the .so link, pkg-config and CMake files
#   hushreel          command      the command, its man page and bash completion
#   python3-hushreel  python       the Python module
# Each carries what lintian asks of a package: stripped binaries, a
# compressed man page and changelog, a copyright file. A file installed
# without a component would make a fifth package, which the packages' test
# refuses. -DCPACK_PACKAGE_CONTACT sets the Maintainer field.
set(CPACK_PACKAGE_CONTACT "hushreel developers <hushreel@example.org>" CACHE STRING
  "The Maintainer of the Debian packages, as Name <address>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE hushreel)
set(library_package libhushreel${PROJECT_VERSION_MAJOR})

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "library that removes the audio of video files without re-encoding
hushreel copies the video, subtitle and other streams of a video file packet
for packet, through FFmpeg's libavformat, into a new file without its audio.
This package holds the shared library, whose plain C interface runs each copy
as a background job and probes and plans without writing.")
# No generated maintainer scripts: CPack writes some that call ldconfig
# whenever it looks at a package's libraries, so stage.cmake finds this
# package's Depends with dpkg-shlibdeps itself, and the package's ldconfig
# trigger updates the loader's cache.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/symbols.in ${PROJECT_BINARY_DIR}/debian/symbols @ONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers ${PROJECT_BINARY_DIR}/debian/shlibs
  ${PROJECT_BINARY_DIR}/debian/symbols)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhushreel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of libhushreel, which removes audio without re-encoding
The C header hushreel.h, with every function's ownership and threading rules,
the pkg-config file and the CMake package (find_package(hushreel)) to build
programs against libhushreel.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME hushreel)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION video)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SUGGESTS bash-completion)
set(CPACK_COMPONENT_COMMAND_DEPENDS library)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION "removes the audio streams of video files without re-encoding
The hushreel command strips the audio of a file or of a folder of them: video,
subtitle and other streams are copied packet for packet through FFmpeg's
libavformat. It shows progress on a terminal, prints JSON for scripts, and
says before writing what each output will keep.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-hushreel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-distributed)
set(CPACK_COMPONENT_PYTHON_DEPENDS library)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python module of libhushreel, which removes audio without re-encoding
The hushreel module runs libhushreel's jobs, probes and plans from Python 3,
blocking or with asyncio, and hushreel.dask strips many files on a Dask
cluster.")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Debian's changelog and copyright, in each package's own folder.
# SOURCE_DATE_EPOCH, when set, makes the changelog's date reproducible.
string(TIMESTAMP HUSHREEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
foreach(component library development command python)
  string(TOUPPER ${component} name)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${name}_PACKAGE_NAME} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

find_program(HUSHREEL_GZIP gzip)
find_program(HUSHREEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(CPACK_HUSHREEL_GZIP ${HUSHREEL_GZIP})
set(CPACK_HUSHREEL_STRIP ${CMAKE_STRIP})
set(CPACK_HUSHREEL_DPKG_SHLIBDEPS ${HUSHREEL_DPKG_SHLIBDEPS})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
include(CPack)
