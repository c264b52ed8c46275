// Precompiled for every C++ translation unit of the project's libraries and
// programs (cmake/Tavrin.cmake): the standard headers most files include.
// Only third-party headers belong here; a project header would rebuild the
// whole tree whenever it changes. Every unit loads this header, so what only a
// few files use stays out: {fmt} (a handful of files; the project formats
// with util::Sprintf) made each unit 0.14 s slower to start.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// libstdc++ declares std::string's instantiation as external only up to
// C++17; in C++23 mode every translation unit would compile its own copy of
// every string member it uses. Declared external here and instantiated once
// in lib/util/stringinst.cpp.
extern template class std::__cxx11::basic_string<char>;
