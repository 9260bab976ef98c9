// How many processors this process may use: the online processors as the system reports
// them, at least 1. Thread pools size themselves from this one figure.
#pragma once

#include <cstddef>

namespace quintaros::types {

size_t processor_count();

// One worker per online processor but one, at least one: what long searches and
// verification pools use so that the process's own thread keeps a core.
size_t worker_count();

}  // namespace quintaros::types
