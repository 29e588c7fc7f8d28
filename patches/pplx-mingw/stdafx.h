// Stands in for cpprestsdk's precompiled header when only pplx is built: the original pulls
// in the whole of cpprest (HTTP, JSON, streams), which neither builds nor is needed here.
#pragma once

#include <sdkddkver.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <memory>
#include <new>
#include <system_error>

#include "cpprest/details/cpprest_compat.h"
#include "pplx/pplxtasks.h"
