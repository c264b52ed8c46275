// Precompiled for the test programs: the library set plus GoogleTest and
// GoogleMock.
#pragma once

#include "std.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
