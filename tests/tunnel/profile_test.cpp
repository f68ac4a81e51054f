#include <gtest/gtest.h>

#include "tunnel/tunnel.h"
