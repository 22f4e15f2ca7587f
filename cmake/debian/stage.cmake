# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install components,
# before the packages are made from them.
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${staging}/*")

function(run_or_fail)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command} failed")
  endif()
endfunction()

# Binaries stripped as Debian's dh_strip does: of their symbol tables and of
# the compilers' .comment notes; a library keeps what linking needs.
set(binaries ${staged})
list(FILTER binaries INCLUDE REGEX "/bin/[^/]+$|/libhushreel\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
foreach(binary IN LISTS binaries)
  set(how --strip-all)
  if(binary MATCHES "/libhushreel\\.so\\.")
    set(how --strip-unneeded)
  endif()
  run_or_fail(${CPACK_HUSHREEL_STRIP} ${how} --remove-section=.comment --remove-section=.note "${binary}")
endforeach()

# Debian wants man pages and changelogs compressed with gzip -9n.
set(documents ${staged})
list(FILTER documents INCLUDE REGEX "/share/(man/man1/[^/]+\\.1|doc/[^/]+/changelog)$")
foreach(document IN LISTS documents)
  run_or_fail(${CPACK_HUSHREEL_GZIP} -9nf "${document}")
endforeach()

# The library package's Depends: the packages of the libraries it links, as
# dpkg-shlibdeps names them (it wants a debian/control file where it runs).
set(library ${binaries})
list(FILTER library INCLUDE REGEX "/libhushreel\\.so\\.")
if(NOT library)
  message(FATAL_ERROR "no shared library staged in ${staging}/library")
endif()
set(shlibdeps_folder "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${shlibdeps_folder}/debian")
file(TOUCH "${shlibdeps_folder}/debian/control")
execute_process(COMMAND ${CPACK_HUSHREEL_DPKG_SHLIBDEPS} -O "${library}"
  WORKING_DIRECTORY "${shlibdeps_folder}" OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps ${library} failed: ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${depends}")
file(REMOVE_RECURSE "${shlibdeps_folder}")
# The command links the library of its sibling package, which
# dpkg-shlibdeps finds here; its Depends on that package is declared.
get_filename_component(library_folder "${library}" DIRECTORY)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${library_folder}")
