#pragma once

// The precision type lives with the other shared definitions.
#include "common/Precision.h"
