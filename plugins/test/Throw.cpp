// A C++ exception that leaves a test plug-in through its C entry point (THROW_CXX).
#include <stdexcept>

extern "C" void VlmThrowCxx(void) { throw std::runtime_error("thrown by a velmira test plug-in"); }
