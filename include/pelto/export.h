// PELTO_API marks the library's exported symbols; everything else has hidden visibility.
#pragma once

#if defined(_WIN32)
#if defined(PELTO_BUILDING_LIBRARY)
#define PELTO_API __declspec(dllexport)
#else
#define PELTO_API __declspec(dllimport)
#endif
#else
#define PELTO_API __attribute__((visibility("default")))
#endif
