# The first flags of each build type, read by CMake when it sets up a
# language (CMAKE_USER_MAKE_RULES_OVERRIDE), before they go into the cache:
# a tree configured with its own CMAKE_<LANG>_FLAGS_RELEASE keeps those.
#
# Release optimises at -O2, as Debian builds its packages, rather than at
# CMake's -O3: libgyrant_ports comes out a tenth smaller and the programs a
# fifth, and what they do is bound by system calls, so the benchmarks of the
# protocol, of buffered I/O and of the road through the daemon do not move
# (README, Footprint).
foreach(lang C CXX)
  if(DEFINED CMAKE_${lang}_FLAGS_RELEASE_INIT)
    string(REPLACE "-O3" "-O2" CMAKE_${lang}_FLAGS_RELEASE_INIT "${CMAKE_${lang}_FLAGS_RELEASE_INIT}")
  endif()
endforeach()
