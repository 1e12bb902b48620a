# Libraries from Debian's packages. Each subsystem library links what it uses.
# vanu_pkg(TARGET MODULE) makes an interface target vanu::TARGET from pkg-config data;
# with VANU_STATIC it links the static archives (cross builds for the emulated tests).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(vanu_pkg target module)
  pkg_check_modules(VANU_PKG_${target} REQUIRED ${module})
  add_library(vanu_dep_${target} INTERFACE)
  add_library(vanu::${target} ALIAS vanu_dep_${target})
  target_include_directories(vanu_dep_${target} SYSTEM INTERFACE ${VANU_PKG_${target}_INCLUDE_DIRS})
  target_compile_options(vanu_dep_${target} INTERFACE ${VANU_PKG_${target}_CFLAGS_OTHER})
  set(libs "")
  foreach(lib ${VANU_PKG_${target}_LIBRARIES})
    if(VANU_STATIC)
      set(names lib${lib}.a)
    else()
      set(names ${lib})
    endif()
    find_library(VANU_LIB_${target}_${lib} NAMES ${names} HINTS ${VANU_PKG_${target}_LIBRARY_DIRS} REQUIRED)
    list(APPEND libs ${VANU_LIB_${target}_${lib}})
  endforeach()
  target_link_libraries(vanu_dep_${target} INTERFACE ${libs})
endfunction()

vanu_pkg(jansson jansson)
vanu_pkg(uuid uuid)
vanu_pkg(jsonparser json-parser)
vanu_pkg(zlib zlib)
vanu_pkg(tomcrypt libtomcrypt)
vanu_pkg(tommath libtommath)
vanu_pkg(gmp gmp)

# mbedTLS 2.28 ships no pkg-config data.
add_library(vanu_dep_mbedtls INTERFACE)
add_library(vanu::mbedtls ALIAS vanu_dep_mbedtls)
foreach(lib mbedtls mbedx509 mbedcrypto)
  if(VANU_STATIC)
    set(names lib${lib}.a)
  else()
    set(names ${lib})
  endif()
  find_library(VANU_LIB_${lib} NAMES ${names} REQUIRED)
  target_link_libraries(vanu_dep_mbedtls INTERFACE ${VANU_LIB_${lib}})
endforeach()

# libcurl only on the host: its static archive pulls in a whole TLS and protocol stack,
# so the emulated builds go without it (VANU_WITH_CURL OFF).
option(VANU_WITH_CURL "Build the libcurl set-up" ON)
if(VANU_WITH_CURL)
  vanu_pkg(curl libcurl)
endif()
