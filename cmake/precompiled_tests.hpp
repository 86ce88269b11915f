// The precompiled header of the test executables, built once (for
// zyr_test_support) and shared: the modules' one and GoogleTest.

#include "precompiled.hpp"

#include <gtest/gtest.h>
