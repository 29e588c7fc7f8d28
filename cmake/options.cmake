# Warning and sanitizer flags shared by every target of the project.
add_library(pelto_options INTERFACE)
target_compile_options(pelto_options INTERFACE -Wall -Wextra)
if(PELTO_WERROR)
  target_compile_options(pelto_options INTERFACE -Werror)
endif()

if(PELTO_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "Sanitizers are only supported in the native build")
  endif()
  set(_pelto_san -fsanitize=${PELTO_SANITIZE} -fno-omit-frame-pointer)
  if(PELTO_SANITIZE MATCHES "undefined")
    list(APPEND _pelto_san -fno-sanitize-recover=undefined)
  endif()
  # Boost.Asio's handler completion ends in a fence that the thread sanitizer does not model;
  # its queue is guarded by a mutex, which the sanitizer does see, so the notice is noise.
  if(PELTO_SANITIZE MATCHES "thread")
    list(APPEND _pelto_san -Wno-tsan)
  endif()
  target_compile_options(pelto_options INTERFACE ${_pelto_san} -g)
  target_link_options(pelto_options INTERFACE ${_pelto_san})
endif()
