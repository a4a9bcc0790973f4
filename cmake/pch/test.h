// Precompiled for the test executables without widgets.
#pragma once
#include "core.h"

#include <gtest/gtest.h>
