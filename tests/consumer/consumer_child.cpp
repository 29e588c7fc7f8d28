// A child executable on the installed library: the whole of it is handing the command line
// the host wrote to the child entry, on Windows and Linux alike.
#include "pelto/child_main.h"
#include "pelto/process_service.h"

int main(int argc, char** argv) {
  return MutilProcessMain(pelto::ChildCommandLine(argc, argv).c_str());
}
