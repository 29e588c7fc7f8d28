// Stands where the in-process start looks for the library, with the child entry exported only
// under its C++ name, as a build that lost the entry's C linkage would export it: the start
// finds no entry there.
#include "pelto/export.h"

PELTO_API int MutilProcessMain(const wchar_t* command_line) { return command_line ? 1 : 0; }
