// A DLL that the console must never load: the test puts it beside its executable, where a
// DLL dropped into Downloads would sit beside the console's.
#include <windows.h>

extern "C" __declspec(dllexport) int planted() { return 1; }
