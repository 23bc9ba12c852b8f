// The string class's members come from the C++ library's own copy, never
// from the input objects. In C++20 mode the library headers leave them to
// be instantiated in every object; weak copies in the application library
// would satisfy an unrelated program's string calls and drag whole input
// objects (and their SDL calls) into every program that links the library.
// Included first by each input source file.
#pragma once
#include <string>

extern template class std::basic_string<char>;
