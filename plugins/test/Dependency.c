/* A library that a test plug-in depends on (vlm_needsdep), to show where the dependencies of a
   plug-in are looked for. */
__declspec(dllexport) int VlmDependencyValue(void) { return 42; }
