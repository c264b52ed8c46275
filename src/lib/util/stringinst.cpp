// The one instantiation of std::string's members for the whole program (the
// precompiled header, cmake/pch/std.h, declares it external everywhere else).
#include <string>

template class std::__cxx11::basic_string<char>;
