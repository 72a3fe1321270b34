#pragma once

// The reporter lives in common/, where every layer reaches it.
#include "common/Report.h"
