// The shared temporary-directory helper under the name the storage tests include.
#pragma once

#include "support/temp_dir.h"
