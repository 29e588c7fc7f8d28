# Every third-party dependency is reached through one of these interface targets, so the
# native build (Debian's packages) and the Windows build (libraries cross-built into a cache)
# differ only here.
add_library(pelto_dep_boost INTERFACE)          # Boost.Asio, Boost.System
add_library(pelto_dep_serialization INTERFACE)  # Boost.Serialization
add_library(pelto_dep_pplx INTERFACE)           # cpprestsdk's pplx tasks
add_library(pelto_dep_log4cplus INTERFACE)

find_package(Threads REQUIRED)

if(NOT WIN32)
  find_package(Boost 1.74 REQUIRED COMPONENTS system serialization)
  find_package(cpprestsdk REQUIRED)
  find_package(log4cplus REQUIRED)
  target_link_libraries(pelto_dep_boost INTERFACE Boost::boost Boost::system Threads::Threads)
  target_link_libraries(pelto_dep_serialization INTERFACE Boost::serialization)
  target_link_libraries(pelto_dep_pplx INTERFACE cpprestsdk::cpprest Threads::Threads)
  target_link_libraries(pelto_dep_log4cplus INTERFACE log4cplus::log4cplus)
else()
  # Cross-built by scripts/setup-windows into one prefix: Boost's headers with a static
  # Boost.Serialization, the wide static log4cplus, pplx alone, GoogleTest. Included as system
  # headers, since their own warnings are not ours to fix under -Werror.
  if(NOT PELTO_WINDOWS_DEPS OR NOT EXISTS "${PELTO_WINDOWS_DEPS}/lib/libpplx.a")
    message(FATAL_ERROR "PELTO_WINDOWS_DEPS must name the prefix that scripts/setup-windows built")
  endif()
  set(_pelto_deps "${PELTO_WINDOWS_DEPS}")
  # A build folder configured against an earlier cache (another key) forgets the packages it
  # found there, or it would go on linking the old libraries.
  foreach(_pelto_package_dir IN ITEMS log4cplus_DIR GTest_DIR)
    string(FIND "${${_pelto_package_dir}}" "${_pelto_deps}/" _pelto_at)
    if(DEFINED CACHE{${_pelto_package_dir}} AND NOT _pelto_at EQUAL 0)
      unset(${_pelto_package_dir} CACHE)
    endif()
  endforeach()
  target_include_directories(pelto_dep_boost SYSTEM INTERFACE "${_pelto_deps}/include")
  target_compile_definitions(pelto_dep_boost INTERFACE BOOST_ALL_NO_LIB)
  target_link_libraries(pelto_dep_boost INTERFACE ws2_32 mswsock Threads::Threads)
  target_link_libraries(pelto_dep_serialization INTERFACE
    pelto_dep_boost "${_pelto_deps}/lib/libboost_serialization.a")
  # pplx is linked in, not imported from cpprest's DLL, and replaces MSVC's own PPL.
  target_include_directories(pelto_dep_pplx SYSTEM INTERFACE "${_pelto_deps}/include")
  target_compile_definitions(pelto_dep_pplx INTERFACE CPPREST_FORCE_PPLX=1 _NO_PPLXIMP)
  target_link_libraries(pelto_dep_pplx INTERFACE "${_pelto_deps}/lib/libpplx.a" Threads::Threads)
  find_package(log4cplus CONFIG REQUIRED PATHS "${_pelto_deps}" NO_DEFAULT_PATH)
  target_link_libraries(pelto_dep_log4cplus INTERFACE log4cplus::log4cplus)
  list(APPEND CMAKE_PREFIX_PATH "${_pelto_deps}")
endif()
