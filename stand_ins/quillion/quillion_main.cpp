// The stand-in child executable "Quillion.exe": it hands its command line to the library's
// child entry and exits with the entry's status, as the real child does.
#include "pelto/child_main.h"
#include "pelto/process_service.h"

int main(int argc, char** argv) {
  return MutilProcessMain(pelto::ChildCommandLine(argc, argv).c_str());
}
