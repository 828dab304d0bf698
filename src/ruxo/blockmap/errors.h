// Error values of the block map formats that callers compare by identity
// (err.Is(PARTIAL_OBJECT_ERR)). Made once, before main, and never destroyed.
#pragma once

#include "common/error.h"

namespace ruxo::blockmap {

// A block map file that ends inside an object record.
extern const Error& PARTIAL_OBJECT_ERR;

// The end of a range of records.
extern const Error& ERR_NO_MORE_RECORDS;

}  // namespace ruxo::blockmap
