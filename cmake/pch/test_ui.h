// Precompiled for the test executables with widgets.
#pragma once
#include "ui.h"

#include <gtest/gtest.h>
