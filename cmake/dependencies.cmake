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
endif()
