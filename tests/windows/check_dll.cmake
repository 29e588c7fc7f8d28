# Reads the DLL's import and export tables with objdump -p.
#   CHECK=imports  every imported DLL is a Windows system DLL (no MinGW runtime DLL, nothing
#                  that a host would have to ship beside us)
#   CHECK=exports  every entry of the exported interface that the core defines is in the
#                  export table, the child entry undecorated
# Arguments: -DCHECK= -DDLL= -DCORE= (the layers' static libraries, separated by '|') -DOBJDUMP= -DNM= -DCXXFILT=
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed: ${err}")
endif()

if(CHECK STREQUAL "imports")
  # Windows' own DLLs that the library may use; the C runtime is the system's msvcrt.
  set(system_dlls kernel32.dll user32.dll advapi32.dll shell32.dll ws2_32.dll mswsock.dll
    version.dll ntdll.dll msvcrt.dll ucrtbase.dll ole32.dll oleaut32.dll shlwapi.dll
    bcrypt.dll iphlpapi.dll secur32.dll rpcrt4.dll)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  if(NOT lines)
    message(FATAL_ERROR "no import table found in ${DLL}")
  endif()
  set(foreign "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    message(STATUS "imports ${name}")
    if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
      list(APPEND foreign "${name}")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "${DLL} depends on DLLs that are not part of Windows: ${foreign}")
  endif()

elseif(CHECK STREQUAL "exports")
  # The export name table is the part of the dump between its heading and the next blank line.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  set(exports "")
  if(at GREATER_EQUAL 0)
    string(SUBSTRING "${dump}" ${at} -1 table)
    string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
    # Square brackets group list elements in CMake; the ordinals lose theirs first.
    string(REPLACE "[" " " table "${table}")
    string(REPLACE "]" " " table "${table}")
    string(REGEX MATCHALL "\n[ \t]+[0-9]+[ \t]+[^ \t\n]+" entries "${table}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^\n[ \t]+[0-9]+[ \t]+" "" name "${entry}")
      list(APPEND exports "${name}")
    endforeach()
  endif()

  # Demangled, so that C++ entries are compared by their qualified names.
  set(demangled "")
  if(exports)
    execute_process(COMMAND "${CXXFILT}" ${exports} OUTPUT_VARIABLE demangled)
  endif()
  string(REPLACE "[" "(" demangled "${demangled}")
  string(REPLACE "]" ")" demangled "${demangled}")
  string(REPLACE "\n" ";" demangled "${demangled}")

  string(REPLACE "|" ";" core_files "${CORE}")
  execute_process(COMMAND "${NM}" --defined-only -g -C ${core_files}
    OUTPUT_VARIABLE core_symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${CORE} failed: ${err}")
  endif()

  set(missing "")
  # The child entry is looked up by GetProcAddress under exactly this name.
  if(core_symbols MATCHES "[ \t][T] [^\n]*MutilProcessMain")
    if(NOT "MutilProcessMain" IN_LIST exports)
      list(APPEND missing "MutilProcessMain (undecorated)")
    endif()
  else()
    message(STATUS "MutilProcessMain is not built yet")
  endif()
  # The accessors, and the special members and tables of the exported interfaces: a host's
  # derived class calls the constructors and refers to the tables.
  set(entries "IProcessManager::GetInstance()" "IProcessService::GetInstance()")
  foreach(class IN ITEMS IProcessManager IProcessManagerListener IProcessService)
    list(APPEND entries "${class}::${class}()" "${class}::${class}(${class} const&)"
      "${class}::operator=(${class} const&)" "${class}::~${class}()" "vtable for ${class}")
  endforeach()
  foreach(entry IN LISTS entries)
    string(REPLACE "(" "\\(" pattern "${entry}")
    string(REPLACE ")" "\\)" pattern "${pattern}")
    # Functions are text (T), tables read-only data (R).
    if(core_symbols MATCHES "[ \t][TR] ${pattern}")
      if(NOT entry IN_LIST demangled)
        list(APPEND missing "${entry}")
      endif()
    else()
      message(STATUS "${entry} is not built yet")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${DLL} does not export: ${missing}")
  endif()
  message(STATUS "${DLL} exports the interface entries the core defines")

else()
  message(FATAL_ERROR "CHECK must be imports or exports")
endif()
