// A library of no use but to be found: it lies beside the conformance tests' executable and
// on no search path of the loader, so only a look-up in the executable's own folder finds it
// by its bare name.
#ifdef _WIN32
#define PELTO_PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PELTO_PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// A value no other library's symbol of the name would give back.
PELTO_PROBE_EXPORT int PeltoBesideProbe() { return 4711; }
