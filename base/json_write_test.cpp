#include <gtest/gtest.h>
#include "base/json.hpp"
TEST(JsonWrite, Placeholder) {}
